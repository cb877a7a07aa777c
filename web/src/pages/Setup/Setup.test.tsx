import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import Setup from "./index";
import { TestServer } from "../../test/server";

const server = new TestServer();
beforeAll(() => server.start());
afterAll(() => server.stop());
afterEach(cleanup);

const MODE = { mode: "setup" as const, commit: "abc", version: "1", bun: false, bun_in_container: false };

function type(testId: string, value: string, within?: HTMLElement) {
  const el = within ? (within.querySelector(`[data-testid=${testId}]`) as HTMLElement) : screen.getByTestId(testId);
  fireEvent.change(el, { target: { value } });
}

describe("Setup wizard", () => {
  it("sends the token with every call, and shows a refusal at the card it concerns", async () => {
    server.on("/api/setup/validate-path", (seen) =>
      seen.headers["x-setup-token"] !== "tok"
        ? { status: 403, json: { error: "Wrong setup token." } }
        : seen.url.includes("path=%2Fsrv")
          ? { json: { ok: true, resolved: "/srv/a", exists: true, hasPackageJson: true, detected: "node" } }
          : { json: { ok: false, error: "Path required" } },
    );
    server.on("POST /api/setup", (seen) =>
      seen.headers["x-setup-token"] === "tok" ? { status: 400, json: { error: "Duplicate port: 3001" } } : { status: 403, json: { error: "no" } },
    );
    render(<Setup mode={MODE} />);
    type("setup-token", "bad");
    fireEvent.click(screen.getByTestId("setup-token-submit"));
    expect((await screen.findByTestId("setup-token-error")).textContent).toContain("Wrong setup token.");
    type("setup-token", "tok");
    fireEvent.click(screen.getByTestId("setup-token-submit"));
    await screen.findByTestId("setup-step-account");
    type("setup-username", "root");
    type("setup-password", "pw1");
    type("setup-repeat", "pw2");
    fireEvent.click(screen.getByTestId("setup-next"));
    expect(screen.getByTestId("setup-error").textContent).toContain("The passwords do not match.");
    type("setup-repeat", "pw1");
    fireEvent.click(screen.getByTestId("setup-next"));
    fireEvent.click(await screen.findByTestId("project-add"));
    for (const i of [1, 2]) {
      const card = screen.getByTestId(`project-card-${i}`);
      type("project-name-input", `p${i}`, card);
      type("project-port", "3001", card);
      type("project-path", "/srv/a", card);
    }
    await waitFor(() => expect(screen.getAllByText(/node detected/)).toHaveLength(2));
    for (let i = 0; i < 3; i++) fireEvent.click(screen.getByTestId("setup-next"));
    fireEvent.click(await screen.findByTestId("setup-submit"));
    expect((await screen.findByTestId("project-error-2")).textContent).toContain("Duplicate port: 3001");
    expect(screen.queryByTestId("project-error-1")).toBeNull();
    const body = JSON.parse(server.seen.filter((s) => s.method === "POST").at(-1)!.body);
    expect(body).toEqual({
      admin: { username: "root", password: "pw1" },
      projects: [
        { name: "p1", port: 3001, runtime: "node", path: "/srv/a" },
        { name: "p2", port: 3001, runtime: "node", path: "/srv/a" },
      ],
      storage: "sqlite",
      auth_mode: "local",
    });
  });
});
