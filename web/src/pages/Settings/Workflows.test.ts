import { describe, expect, it } from "vitest";
import { SECRET_MASK, type Workflow } from "../../api/types";
import { literalMasks } from "./Workflows";

const stored: Workflow = {
  id: "nightly", name: "Nightly", steps: [{ config: "c", project: "p" }], enabled: true, auto_rerun_failed: 0, stop_on_failure: true,
  xray_push: false, rp_push: false,
  env_vars: [{ key: "TOKEN", value: SECRET_MASK, kind: "secret" }, { key: "OLD", value: SECRET_MASK, secret: true }, { key: "PLAIN", value: "x" }],
};

describe("literalMasks", () => {
  it("names the secrets whose mask would be stored as text: on create and under a key the workflow lacks", () => {
    const vars = [
      { key: "TOKEN", value: SECRET_MASK, kind: "secret" as const },
      { key: "OLD", value: SECRET_MASK, secret: true },
      { key: "RENAMED", value: SECRET_MASK, kind: "secret" as const },
      { key: "PLAIN", value: SECRET_MASK, kind: "plain" as const },
      { key: "NEW", value: "typed", kind: "secret" as const },
    ];
    expect(literalMasks(vars, stored.env_vars)).toEqual(["RENAMED"]);
    expect(literalMasks(vars, null)).toEqual(["TOKEN", "OLD", "RENAMED"]);
  });
});
