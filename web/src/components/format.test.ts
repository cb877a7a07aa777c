import { describe, expect, it } from "vitest";
import { duration, percent, relativeTime } from "./format";

describe("display forms", () => {
  it.each([
    [null, "—"],
    [250, "250 ms"],
    [4_200, "4 s"],
    [83_000, "1 m 23 s"],
    [3_720_000, "1 h 2 m"],
  ])("duration(%s) is %s", (ms, text) => expect(duration(ms)).toBe(text));

  it("shows rates as percentages and a missing rate as a dash", () => {
    expect(percent(0.875)).toBe("88%");
    expect(percent(0.875, 1)).toBe("87.5%");
    expect(percent(null)).toBe("—");
  });

  it("says how long ago, from minutes to days", () => {
    const now = Date.parse("2026-01-05T12:00:00Z");
    expect(relativeTime("2026-01-05T11:59:30Z", now)).toBe("just now");
    expect(relativeTime("2026-01-05T11:20:00Z", now)).toBe("40 min ago");
    expect(relativeTime("2026-01-05T09:00:00Z", now)).toBe("3 h ago");
    expect(relativeTime("2026-01-01T12:00:00Z", now)).toBe("4 d ago");
  });
});

describe("quantiles of durations", () => {
  it("interpolates between the sorted values", async () => {
    const { quantile } = await import("./Charts");
    expect(quantile([], 0.5)).toBeNull();
    expect(quantile([30, 10, 20], 0.5)).toBe(20);
    expect(quantile([10, 20, 30, 40], 0.5)).toBe(25);
    expect(quantile([0, 100], 0.9)).toBe(90);
  });
});
