// Starting the real `ombrix --serve` binary on a fixture state root, for the global setup
// and for tests that need a fresh instance of their own.
import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));

export const E2E_DIR = path.resolve(HERE, "..");
export const FIXTURE_SCRIPT = path.join(E2E_DIR, "fixtures", "build_fixtures.py");

// The built program: OMBRIX_BINARY (CTest sets it), else the build folder that holds this
// staged copy of web/.
export function binaryPath(): string {
  return process.env.OMBRIX_BINARY ?? path.resolve(E2E_DIR, "..", "..", "ombrix");
}

// Ports answered before in this process: every server of a run starts from ports chosen
// here, and none is handed out twice.
const handedOut = new Set<number>();

// Where ports are chosen: below the range the system hands out by itself (for a bind to port
// 0 and for the local end of every outgoing connection), so a chosen port stays free until
// its server binds it, however many connections the suite's neighbours open meanwhile. On a
// system whose range starts too low to leave room, the system's own choice is taken instead.
const CHOSEN_LOW = 10_000;
const chosenHigh = (() => {
  try {
    const low = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]);
    return Number.isInteger(low) && low - CHOSEN_LOW >= 2_000 ? low - 1 : null;
  } catch {
    return null;
  }
})();

export async function freePort(): Promise<number> {
  for (;;) {
    const port =
      chosenHigh === null ? await anyFreePort() : CHOSEN_LOW + Math.floor(Math.random() * (chosenHigh - CHOSEN_LOW));
    if (handedOut.has(port) || (chosenHigh !== null && !(await isFree(port)))) continue;
    handedOut.add(port);
    return port;
  }
}

// Whether a start failed only because another process took one of its ports between their
// choice and the bind (worth another try with new ports).
export function lostItsPort(e: unknown): boolean {
  return /Address already in use/.test(String((e as Error)?.message ?? e));
}

async function anyFreePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address() as { port: number };
      s.close(() => resolve(port));
    });
  });
}

// A port P with P+1 free as well.
export async function freePortPair(): Promise<number> {
  for (let i = 0; i < 50; i++) {
    const p = await freePort();
    if (p < 65535 && !handedOut.has(p + 1) && (await isFree(p + 1))) {
      handedOut.add(p + 1);
      return p;
    }
  }
  throw new Error("no two free ports in a row");
}

async function isFree(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "0.0.0.0", () => s.close(() => resolve(true)));
  });
}

export interface Described {
  fixture: string;
  root: string;
  [key: string]: unknown;
}

// Builds a fixture in a new folder under `parent` and answers the script's description.
export function buildFixture(fixture: string, parent: string, ports: Record<string, number> = {}): Described {
  const folder = path.join(parent, fixture.toLowerCase());
  const args = [FIXTURE_SCRIPT, fixture, folder];
  for (const [name, port] of Object.entries(ports)) args.push("--port", `${name}=${port}`);
  return JSON.parse(execFileSync("python3", args, { encoding: "utf8" })) as Described;
}

export interface Running {
  port: number;
  // False when the main port stayed closed because the program said why (a launcher
  // that cannot start); the project dashboards still run.
  mainAnswers: boolean;
  root: string;
  pid: number;
  output: () => string;
  stop: () => Promise<void>;
}

const started: ChildProcess[] = [];

// Waits until something answers HTTP at `url` (any status), or throws after `ms`.
// `giveUp` ends the wait early without an error (false is answered then).
export async function waitForHttp(
  url: string,
  ms = 30_000,
  proc?: ChildProcess,
  giveUp?: () => boolean,
): Promise<boolean> {
  const end = Date.now() + ms;
  for (;;) {
    if (proc && proc.exitCode !== null) throw new Error(`the server exited (${proc.exitCode}) before ${url} answered`);
    try {
      await fetch(url);
      return true;
    } catch {
      if (giveUp?.()) return false;
      if (Date.now() > end) throw new Error(`nothing answered at ${url} within ${ms} ms`);
      await new Promise((r) => setTimeout(r, 150));
    }
  }
}

// Starts `ombrix --serve --port <port>` in the state root and waits for /api/health on
// the port and on every `alsoWait` port (the project dashboards).
export async function startServer(root: string, port: number, alsoWait: number[] = []): Promise<Running> {
  let out = "";
  const proc = spawn(binaryPath(), ["--serve", "--port", String(port)], {
    cwd: root,
    env: { ...process.env, NO_PROXY: "127.0.0.1,localhost", no_proxy: "127.0.0.1,localhost" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  started.push(proc);
  proc.stdout!.on("data", (c) => (out += String(c)));
  proc.stderr!.on("data", (c) => (out += String(c)));
  let mainAnswers = true;
  try {
    for (const p of alsoWait) await waitForHttp(`http://127.0.0.1:${p}/api/health`, 60_000, proc);
    const launcherDown = () => /Launcher: +(failed|skipped)/.test(out);
    mainAnswers = await waitForHttp(`http://127.0.0.1:${port}/api/health`, 60_000, proc, launcherDown);
  } catch (e) {
    proc.kill("SIGKILL");
    throw new Error(`${(e as Error).message}\n--- server output ---\n${out}`);
  }
  return {
    port,
    mainAnswers,
    root,
    pid: proc.pid!,
    output: () => out,
    stop: () =>
      new Promise<void>((resolve) => {
        if (proc.exitCode !== null) return resolve();
        proc.once("exit", () => resolve());
        proc.kill("SIGTERM");
        setTimeout(() => proc.kill("SIGKILL"), 5000).unref();
      }),
  };
}

export async function stopAll(): Promise<void> {
  await Promise.all(
    started.map(
      (p) =>
        new Promise<void>((resolve) => {
          if (p.exitCode !== null || p.signalCode !== null) return resolve();
          p.once("exit", () => resolve());
          p.kill("SIGTERM");
          setTimeout(() => p.kill("SIGKILL"), 5000).unref();
        }),
    ),
  );
}

export function tempParent(): string {
  return mkdtempSync(path.join(tmpdir(), "ombrix-e2e-"));
}

// The one-time setup token the wizard printed.
export function setupToken(output: string): string | null {
  return /Setup token: ([0-9a-f]+)/.exec(output)?.[1] ?? null;
}

// What the global setup started, as the tests see it.
export interface Instance {
  fixture: Described;
  port: number; // the main port (launcher or wizard)
  mode: string | null; // what /api/mode answered on the main port; null when it is closed
  ports: Record<string, number>; // project name -> dashboard port
  output_file: string;
}

export function instances(): Record<string, Instance> {
  const file = process.env.OMBRIX_E2E_STATE;
  if (!file) throw new Error("OMBRIX_E2E_STATE is not set: run the tests through the Playwright config");
  return JSON.parse(readFileSync(file, "utf8")) as Record<string, Instance>;
}

export function instance(name: string): Instance {
  const all = instances();
  if (!all[name]) throw new Error(`no instance "${name}" was started`);
  return all[name];
}

// The server output so far (the global setup keeps writing it to a file).
export function outputOf(inst: Instance): string {
  return readFileSync(inst.output_file, "utf8");
}
