// What the F-runs fixture seeded (see build_fixtures.py f_runs), and its dashboard's URL.
import { instance } from "./servers";

export interface RunsFixture {
  users: Record<string, string>;
  runs: { id: string; workflow: string; failed: number }[];
  smoke_runs: string[]; // oldest first
  other_run: string; // a run of another workflow
  failing_title: string;
  flaky_title: string;
  failure_text: string;
}

export function runsFixture(name: string): { base: string; fx: RunsFixture } {
  const inst = instance(name);
  return { base: `http://127.0.0.1:${inst.ports.alpha}`, fx: inst.fixture as unknown as RunsFixture };
}
