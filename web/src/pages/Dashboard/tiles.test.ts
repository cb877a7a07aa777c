import { describe, expect, it } from "vitest";
import { applyLayout, moveTile, TILES } from "./tiles";

describe("dashboard layout", () => {
  it("shows every tile in the default order when nothing is stored", () => {
    expect(applyLayout(null)).toEqual(TILES.map((t) => ({ id: t.id, visible: true })));
  });

  it("keeps the saved order and visibility, appends missing tiles and drops unknown or repeated ids", () => {
    const out = applyLayout([
      { id: "errors", visible: false },
      { id: "gone", visible: true },
      { id: "stability", visible: true },
      { id: "errors", visible: true },
    ]);
    expect(out.slice(0, 2)).toEqual([
      { id: "errors", visible: false },
      { id: "stability", visible: true },
    ]);
    expect(out.map((t) => t.id).sort()).toEqual(TILES.map((t) => t.id).sort());
    expect(out.slice(2).every((t) => t.visible)).toBe(true);
  });

  it("moves a tile and ignores moves out of range", () => {
    const list = applyLayout(null);
    expect(moveTile(list, 0, 2).map((t) => t.id).slice(0, 3)).toEqual(["run-status", "stability", "kpis"]);
    expect(moveTile(list, 0, 99)).toBe(list);
  });
});
