import { describe, expect, it } from "vitest";
import { countdown, duration, durationTick, percent, pointLabels, relativeTime } from "./format";

describe("display forms", () => {
  it.each([
    [null, "—"],
    [250, "250 ms"],
    [4_200, "4 s"],
    [83_000, "1 m 23 s"],
    [3_720_000, "1 h 2 m"],
  ])("duration(%s) is %s", (ms, text) => expect(duration(ms)).toBe(text));

  it("keeps a tick's fraction of a second under a minute", () => {
    expect([0, 500, 4_000, 4_500, 1_250, 59_990, 90_000].map(durationTick)).toEqual(["0 ms", "500 ms", "4 s", "4.5 s", "1.25 s", "59.99 s", "1 m 30 s"]);
  });

  it("writes negative durations as a dash, countdowns as m:ss, and nothing for an unreadable time", () => {
    expect([null, -1, 850, 42_000, 83_000, 7_500_000].map(duration)).toEqual(["—", "—", "850 ms", "42 s", "1 m 23 s", "2 h 5 m"]);
    expect([0, 59, 252, -3].map(countdown)).toEqual(["0:00", "0:59", "4:12", "0:00"]);
    const now = Date.parse("2026-01-05T12:00:00Z");
    expect(["2026-01-05T11:59:50Z", "2026-01-05T09:00:00Z", "2026-01-03T12:00:00Z", "nonsense"].map((t) => relativeTime(t, now)))
      .toEqual(["just now", "3 h ago", "2 d ago", ""]);
  });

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

describe("chart point labels", () => {
  it("shows days while they differ and adds the time once two points share a day", () => {
    expect(pointLabels(["2026-12-18T10:00:00Z", "2026-12-19T10:00:00Z"])).toEqual(["12-18", "12-19"]);
    const shared = pointLabels(["2026-12-19T10:00:00Z", "2026-12-19T11:30:00Z"]);
    expect(shared[0]).not.toBe(shared[1]);
    expect(shared.every((l) => l.startsWith("12-19 "))).toBe(true);
  });
});
