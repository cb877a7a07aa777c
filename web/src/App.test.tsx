import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import App from "./App";
import { TestServer } from "./test/server";

const server = new TestServer();
beforeAll(() => server.start());
afterAll(() => server.stop());
afterEach(cleanup);

function show(path: string) {
  window.history.replaceState(null, "", path);
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <App />
    </QueryClientProvider>,
  );
}

describe("App shell: mode detection", () => {
  it("a setup server shows the wizard, which first asks for the setup token", async () => {
    server.on("/api/mode", { json: { mode: "setup", commit: "abc", version: "1.0.0", bun: false, bun_in_container: false } });
    show("/setup");
    expect(await screen.findByTestId("setup-token-step")).toBeTruthy();
  });

  it("a launcher without a session shows the local sign-in only, whatever the methods say", async () => {
    server.on("/api/mode", { json: { mode: "launcher", commit: "abc", version: "1.0.0" } });
    server.on("/api/auth/me", { status: 401, json: { error: "Unauthorized" } });
    server.on("/api/auth/methods", { json: { local: true, sso: true } });
    show("/");
    expect(await screen.findByTestId("sign-in")).toBeTruthy();
    expect(window.location.pathname).toBe("/");
    expect(screen.queryByTestId("sso-button")).toBeNull();
  });

  it("a dashboard without a session shows the sign-in view, keeping the asked path", async () => {
    server.on("/api/mode", { json: { mode: "dashboard", commit: "abc", version: "1", launcher_port: null, project_name: "alpha" } });
    server.on("/api/auth/me", { status: 401, json: { error: "Unauthorized" } });
    server.on("/api/auth/methods", { json: { local: true, sso: false } });
    show("/runs/x");
    expect(await screen.findByTestId("sign-in")).toBeTruthy();
    expect(window.location.pathname + window.location.search).toBe("/login?next=%2Fruns%2Fx");
    expect(screen.queryByTestId("sso-button")).toBeNull();
  });

  it("a dashboard that refuses the account shows the no-access screen with the launcher link", async () => {
    server.on("/api/mode", { json: { mode: "dashboard", commit: "abc", version: "1", launcher_port: 4100, project_name: "alpha" } });
    server.on("/api/auth/me", { status: 403, json: { error: "No access to this project." } });
    show("/");
    expect((await screen.findByTestId("no-access")).textContent).toContain("No access to this project.");
    expect(screen.getByTestId("no-access-launcher").getAttribute("href")).toBe("http://localhost:4100/");
  });
});
