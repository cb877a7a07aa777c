import { describe, expect, it } from "vitest";
import { newCard, placeRefusal, toProjects, type ProjectCard } from "./form";

const card = (patch: Partial<ProjectCard>): ProjectCard => ({ ...newCard(0), ...patch });

describe("setup form", () => {
  const cards = [card({ name: "Shop", port: "3001" }), card({ name: "shop", port: "3001" }), card({ name: "x", port: "3003" })];
  it.each([
    ["Project #3: path does not exist (/nope).", "projects", 2],
    ["Duplicate port: 3001", "projects", 1],
    ["Duplicate project name: shop", "projects", 1],
    ["At least one project is required.", "projects", null],
    ["Admin password is required.", "account", null],
    ["OIDC Client ID is required for SSO.", "signin", null],
    ["settings.json could not be written; nothing was saved: disk full", "review", null],
  ])("%s goes to %s, card %s", (text, step, index) => {
    expect(placeRefusal(text, cards)).toEqual({ step, card: index, text });
  });

  it("sends a numeric port as a number, a local path or a clone, and Bun only when chosen", () => {
    const local = card({ name: "a", port: " 3001 ", path: "/srv/a" });
    const clone = card({ name: "b", port: "x1", source: "git", gitUrl: "https://h/r.git", branch: " main ", bun: true, path: "/ignored" });
    expect(toProjects([local, clone])).toEqual([
      { name: "a", port: 3001, runtime: "node", path: "/srv/a" },
      { name: "b", port: "x1", runtime: "node", package_manager: "bun", git_url: "https://h/r.git", branch: "main" },
    ]);
  });
});
