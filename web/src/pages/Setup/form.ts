// The wizard's form model: project cards, the body they become, and where a refusal of the
// server belongs (which step, which card).
import type { SetupProject } from "../../api/types";

export type StepName = "account" | "projects" | "storage" | "signin" | "review";

export interface ProjectCard {
  key: number;
  name: string;
  port: string;
  source: "local" | "git";
  path: string;
  gitUrl: string;
  branch: string;
  subdir: string;
  username: string;
  password: string;
  runtime: string;
  bun: boolean;
}

let keys = 0;
export const FIRST_PORT = 3001;

export function newCard(index: number): ProjectCard {
  return {
    key: ++keys,
    name: "",
    port: String(FIRST_PORT + index),
    source: "local",
    path: "",
    gitUrl: "",
    branch: "",
    subdir: "",
    username: "",
    password: "",
    runtime: "node",
    bun: false,
  };
}

export function toProjects(cards: ProjectCard[]): SetupProject[] {
  return cards.map((c) => {
    const port = c.port.trim();
    const p: SetupProject = { name: c.name, port: /^\d+$/.test(port) ? Number(port) : port, runtime: c.runtime };
    if (c.bun) p.package_manager = "bun";
    if (c.source === "local") {
      p.path = c.path;
    } else {
      p.git_url = c.gitUrl;
      if (c.branch.trim()) p.branch = c.branch.trim();
      if (c.subdir.trim()) p.subdir = c.subdir.trim();
      if (c.username) p.username = c.username;
      if (c.password) p.password = c.password;
    }
    return p;
  });
}

export interface Placed {
  step: StepName;
  card: number | null; // index of the card the text concerns
  text: string;
}

// The later of two cards that share a value: the one the server refused.
function secondMatch(cards: ProjectCard[], same: (c: ProjectCard) => boolean): number | null {
  const hits = cards.map((c, i) => (same(c) ? i : -1)).filter((i) => i >= 0);
  return hits.length ? hits[Math.min(1, hits.length - 1)] : null;
}

const ACCOUNT_TEXTS = [
  "Admin credentials are required.",
  "Admin username is required.",
  "A username is at most 256 characters.",
  "Admin password is required.",
];

export function placeRefusal(text: string, cards: ProjectCard[]): Placed {
  const numbered = /^Project #(\d+):/.exec(text);
  if (numbered) {
    const i = Number(numbered[1]) - 1;
    return { step: "projects", card: i >= 0 && i < cards.length ? i : null, text };
  }
  const port = /^Duplicate port: (\d+)$/.exec(text);
  if (port) return { step: "projects", card: secondMatch(cards, (c) => c.port.trim() === port[1]), text };
  const name = /^Duplicate project name: (.*)$/s.exec(text);
  if (name) {
    const lower = name[1].trim().toLowerCase();
    return { step: "projects", card: secondMatch(cards, (c) => c.name.trim().toLowerCase() === lower), text };
  }
  if (text === "At least one project is required.") return { step: "projects", card: null, text };
  if (ACCOUNT_TEXTS.includes(text)) return { step: "account", card: null, text };
  if (text.startsWith("OIDC ")) return { step: "signin", card: null, text };
  return { step: "review", card: null, text };
}
