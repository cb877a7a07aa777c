// Builds the fixture state roots, starts one real server per instance on free ports and
// waits until each answers; the tests find them through OMBRIX_E2E_STATE. The returned
// function stops them and removes the folders.
import { rmSync, writeFileSync, appendFileSync } from "node:fs";
import path from "node:path";
import {
  buildFixture,
  freePort,
  freePortPair,
  lostItsPort,
  startServer,
  stopAll,
  tempParent,
  type Described,
  type Instance,
  type Running,
} from "./support/servers";

// name -> fixture and its project names. Each instance is used by one spec file, so
// tests that change state do not disturb one another.
// Sign-in limits count per client address in one process, so the checks that fail
// sign-ins on purpose get an F-multi of their own ("multi-auth").
const PLAN: { name: string; fixture: string; projects: string[]; nextFree?: boolean }[] = [
  { name: "multi", fixture: "F-multi", projects: ["alpha", "beta"] },
  { name: "multi-auth", fixture: "F-multi", projects: ["alpha", "beta"] },
  // F-live twice: real runs of the live project (home.spec.ts), and the Settings checks
  // (settings.spec.ts) that disable its Smoke workflow and pull its git remote.
  { name: "live-home", fixture: "F-live", projects: ["alpha"] },
  { name: "live-settings", fixture: "F-live", projects: ["alpha", "beta"] },
  // The wizard test puts its project on the port after the wizard's: both must be free.
  { name: "setup", fixture: "F-setup", projects: [], nextFree: true },
  { name: "setup-refusals", fixture: "F-setup", projects: [], nextFree: true },
  // The seeded run history: read-only checks, the release flow, the tile layout editor.
  { name: "runs", fixture: "F-runs", projects: ["alpha"] },
  { name: "runs-releases", fixture: "F-runs", projects: ["alpha"] },
  { name: "runs-layout", fixture: "F-runs", projects: ["alpha"] },
  // Requests sent from a page on another port of the host (forgery.spec.ts).
  { name: "forgery", fixture: "F-multi", projects: ["alpha", "beta"] },
  { name: "setup-forgery", fixture: "F-setup", projects: [], nextFree: true },
  // F-runs whose newest run is a green Regression run after the failing Smoke run.
  { name: "runs-mixed", fixture: "F-runs-mixed", projects: ["alpha"] },
  // A history of 10,000 runs (history.spec.ts).
  { name: "history", fixture: "F-history", projects: ["alpha"] },
  // Maintenance restarts its server (settings-maintenance.spec.ts).
  { name: "maint", fixture: "F-multi", projects: ["alpha", "beta"] },
];

export default async function globalSetup(): Promise<() => Promise<void>> {
  const parent = tempParent();
  const state: Record<string, Instance> = {};
  // The copiers of later output stop before the folder goes (a stopped server still says
  // what it stopped).
  const copiers: ReturnType<typeof setInterval>[] = [];
  await Promise.all(
    PLAN.map(async ({ name, fixture, projects, nextFree }) => {
      // Ports are chosen before the server binds them; one taken meanwhile by another test
      // of the suite's neighbours gets the instance new ports and a new fixture folder.
      let port = 0;
      let ports: Record<string, number> = {};
      let described: Described | null = null;
      let running: Running | null = null;
      for (let attempt = 1; running === null; attempt++) {
        port = nextFree ? await freePortPair() : await freePort();
        ports = {};
        for (const p of projects) ports[p] = await freePort();
        const folder = attempt === 1 ? path.join(parent, name) : path.join(parent, `${name}-${attempt}`);
        described = buildFixture(fixture, folder, ports);
        try {
          running = await startServer(described.root, port, Object.values(ports));
        } catch (e) {
          if (attempt >= 3 || !lostItsPort(e)) throw e;
        }
      }
      const fixtureRoot = described as Described;
      const server = running as Running;
      const outputFile = path.join(parent, `${name}.log`);
      writeFileSync(outputFile, server.output());
      // Later output (a setup finishing) is appended as it comes.
      let seen = server.output().length;
      copiers.push(
        setInterval(() => {
          const all = server.output();
          if (all.length > seen) appendFileSync(outputFile, all.slice(seen));
          seen = all.length;
        }, 200).unref(),
      );
      let mode: string | null = null;
      if (server.mainAnswers) {
        const answer = await fetch(`http://127.0.0.1:${port}/api/mode`).then((r) => r.json(), () => null);
        mode = typeof answer?.mode === "string" ? answer.mode : null;
      }
      state[name] = { fixture: fixtureRoot, port, mode, ports, output_file: outputFile };
    }),
  );
  const stateFile = path.join(parent, "instances.json");
  writeFileSync(stateFile, JSON.stringify(state, null, 2));
  process.env.OMBRIX_E2E_STATE = stateFile;
  return async () => {
    await stopAll();
    copiers.forEach(clearInterval);
    if (!process.env.OMBRIX_E2E_KEEP) rmSync(parent, { recursive: true, force: true });
  };
}
