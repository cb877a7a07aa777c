import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { BrowserRouter } from "react-router";
import Launcher from "./index";
import { TestServer } from "../../test/server";

const server = new TestServer();
beforeAll(() => server.start());
afterAll(() => server.stop());
afterEach(cleanup);

const ROOT = { username: "root", role: "superAdmin", approver: false, auth_source: "local" };

function show(path = "/") {
  window.history.replaceState(null, "", path);
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <BrowserRouter>
        <Launcher mode={{ mode: "launcher", commit: "abc", version: "1" }} />
      </BrowserRouter>
    </QueryClientProvider>,
  );
}

describe("Launcher", () => {
  it("links each card to its port on the page's host and shows a refused create as the server's text", async () => {
    server.on("/api/auth/me", { json: ROOT });
    server.on("GET /api/launcher/projects", {
      json: [
        { name: "alpha", port: 4101, path: "/srv/a", online: true, enabled: true, runtime: "node" },
        { name: "beta", port: 4102, path: "/srv/b", online: false, enabled: false, runtime: "python" },
      ],
    });
    server.on("POST /api/launcher/projects", { status: 409, json: { error: "Port is already in use by the launcher or another project." } });
    show();
    const links = await screen.findAllByTestId("project-open");
    const host = window.location.hostname;
    expect(links.map((a) => a.getAttribute("href"))).toEqual([`http://${host}:4101/`, `http://${host}:4102/`]);
    expect(screen.getAllByTestId("project-status").map((s) => s.textContent)).toEqual(["Online", "Disabled"]);

    fireEvent.click(screen.getByTestId("new-project"));
    fireEvent.change(screen.getByTestId("np-name"), { target: { value: "gamma" } });
    fireEvent.change(screen.getByTestId("np-path"), { target: { value: "/srv/g" } });
    fireEvent.change(screen.getByTestId("np-port"), { target: { value: "4100" } });
    fireEvent.click(screen.getByTestId("np-submit"));
    expect((await screen.findByTestId("np-error")).textContent).toContain("Port is already in use by the launcher or another project.");
    const sent = server.seen.find((s) => s.method === "POST")!;
    expect(JSON.parse(sent.body)).toEqual({ name: "gamma", path: "/srv/g", port: 4100, runtime: "node" });
  });

  it("creates an account with the launcher's fields only: approver and workflows are a dashboard's", async () => {
    server.on("/api/auth/me", { json: ROOT });
    server.on("GET /api/launcher/users", { json: [ROOT, { username: "qa", role: "executor", approver: true, projects: ["alpha"], auth_source: "local" }] });
    server.on("GET /api/launcher/projects-list", { json: ["alpha", "beta"] });
    server.on("POST /api/launcher/users", { json: { success: true, message: "User created" } });
    show("/?view=users");
    expect(await screen.findAllByTestId("user-name")).toHaveLength(2);
    fireEvent.click(screen.getByTestId("user-new"));
    expect(screen.queryByTestId("ud-approver")).toBeNull();
    expect(screen.queryByTestId("ud-workflows")).toBeNull();
    fireEvent.change(screen.getByTestId("ud-name"), { target: { value: "dev" } });
    fireEvent.change(screen.getByTestId("ud-pass"), { target: { value: "dev-pw" } });
    fireEvent.click(await screen.findByTestId("ud-projects-beta"));
    fireEvent.click(screen.getByTestId("ud-submit"));
    const posted = () => server.seen.find((s) => s.method === "POST" && s.url === "/api/launcher/users");
    await waitFor(() => expect(posted()).toBeDefined());
    const sent = posted()!;
    expect(JSON.parse(sent.body)).toEqual({ username: "dev", password: "dev-pw", role: "executor", projects: ["beta"] });
  });

  it("keeps the view in the query and shows an executor only the projects view", async () => {
    server.on("/api/auth/me", { json: { username: "qa", role: "executor", approver: false, projects: [], auth_source: "local" } });
    server.on("GET /api/launcher/projects", { json: [] });
    show("/?view=users");
    expect((await screen.findByTestId("no-projects")).textContent).toContain("No project assigned to you, ask an administrator");
    expect(screen.queryByTestId("view-users")).toBeNull();
  });
});
