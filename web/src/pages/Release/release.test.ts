import { describe, expect, it } from "vitest";
import { ApiError } from "../../api/core";
import type { ReleaseDetail, UserInfo } from "../../api/types";
import { retryAfter } from "./dialogs";
import { browsersText, detailPairs } from "./display";
import { signBlocker } from "./index";

const user = (username: string, auth_source = "local"): UserInfo => ({ username, role: "executor", approver: true, auth_source });

function detail(createdBy: string, events: [string, string, string][]): ReleaseDetail {
  return {
    release: { id: "rel-1", name: "R1", env: "", status: "draft", createdBy, createdAt: "", signedBy: null, signedAt: null, meaning: null, comment: null, packSha256: null, runIds: ["r"] },
    summary: null,
    audit: events.map(([u, action, target], i) => ({ seq: i + 1, ts: "", user: u, action, target, detailsJson: "{}", prevHash: "", hash: "" })),
  };
}

describe("who may sign a draft", () => {
  it.each([
    ["the creator", user("lead"), detail("lead", []), "another approver must"],
    ["a user who changed the runs", user("lead2"), detail("lead", [["lead2", "release.runs_changed", "rel-1"]]), "another approver must"],
    ["an SSO account", user("lead2", "sso"), detail("lead", []), "needs a local password"],
  ])("%s may not", (_what, u, d, text) => {
    expect(signBlocker(u, d)).toContain(text);
  });

  it("another approver may, whatever they did to other releases", () => {
    expect(signBlocker(user("lead2"), detail("lead", [["lead2", "release.runs_changed", "rel-other"], ["lead2", "release.rejected", "rel-1"]]))).toBeNull();
  });
});

describe("the wrong-password lockout", () => {
  it("reads the wait from a 429 text only", () => {
    expect(retryAfter(new ApiError("Too many wrong passwords. Try again in 42s.", 429))).toBe(42);
    expect(retryAfter(new ApiError("The password is not correct.", 403))).toBeNull();
    expect(retryAfter(new Error("Try again in 5s."))).toBeNull();
  });
});

describe("release display forms", () => {
  it("names the recorded browsers and spells out audit details", () => {
    expect(browsersText(null)).toBe("unknown");
    expect(browsersText([])).toBe("none recorded");
    expect(browsersText([{ name: "chromium", version: "131.0" }, "firefox"])).toBe("chromium 131.0, firefox");
    expect(browsersText({ chromium: "131.0" })).toBe("chromium 131.0");
    expect(detailPairs('{"name":"R1","runs":["a","b"]}')).toEqual([["name", "R1"], ["runs", "a, b"]]);
    expect(detailPairs('{"env":"","before":[],"head":{"seq":3,"ids":["x"]},"note":""}')).toEqual([
      ["env", "(default)"], ["before", "none"], ["head", "seq: 3, ids: x"], ["note", "(empty)"],
    ]);
    expect(detailPairs("{}")).toEqual([]);
    expect(detailPairs("plain text")).toEqual([["", "plain text"]]);
  });
});
