import { describe, expect, it } from "vitest";
import type { CatalogTest } from "../../api/types";
import { matchesCatalog } from "./index";
import { splitKey } from "./TestDetail";

const test = (titlePath: string, file: string, tags: string[]): CatalogTest =>
  ({ titlePath, file, tags, testKey: `${file}::${titlePath}::chromium` }) as CatalogTest;

describe("the catalog filters", () => {
  const t = test("checkout › pays by card", "checkout.spec.ts", ["@REQ-1", "@smoke"]);
  it.each([
    ["", "", true],
    ["PAYS BY", "", true],
    ["checkout.spec", "", true],
    ["req-1", "", true],
    ["refund", "", false],
    ["", "smoke", true],
    ["", "@REQ-1", true],
    ["", "REQ", false],
    ["pays", "slow", false],
  ])("text %j and tag %j match: %s", (text, tag, expected) => {
    expect(matchesCatalog(t, text, tag)).toBe(expected);
  });

  it("splits a test key into file, title path and project, keeping '::' inside the title", () => {
    expect(splitKey("a.spec.ts::suite › x::y::chromium")).toEqual({ file: "a.spec.ts", title: "suite › x::y", project: "chromium" });
    expect(splitKey("plain")).toEqual({ file: "", title: "plain", project: "" });
  });
});
