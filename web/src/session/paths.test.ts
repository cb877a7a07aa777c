import { describe, expect, it } from "vitest";
import { loginPath, safeNext, sameHostUrl } from "./paths";
import { pollDelay } from "../components/usePolling";

describe("session paths", () => {
  it.each([
    ["/runs/x", "/runs/x"],
    ["/tests?key=a.spec.ts", "/tests?key=a.spec.ts"],
    ["//evil.example/", "/"],
    ["/\\evil.example", "/"],
    ["https://evil.example/", "/"],
    [null, "/"],
  ])("next %s goes to %s", (next, to) => expect(safeNext(next)).toBe(to));

  it("keeps the asked path and query in the sign-in link", () => {
    expect(loginPath("/runs/x?tab=log")).toBe("/login?next=%2Fruns%2Fx%3Ftab%3Dlog");
    expect(loginPath("/")).toBe("/login");
  });

  it("links another server by the page's scheme and host name with its own port", () => {
    expect(sameHostUrl(3002, { protocol: "https:", hostname: "ci.local" })).toBe("https://ci.local:3002/");
    expect(sameHostUrl(3002, { protocol: "http:", hostname: "[::1]" })).toBe("http://[::1]:3002/");
  });

  it("backs off polling after failures in a row, up to the cap", () => {
    expect([0, 1, 2, 10].map((n) => pollDelay(1000, n, 8000))).toEqual([1000, 2000, 4000, 8000]);
  });
});
