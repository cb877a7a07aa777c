import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import type { AuthConfig } from "../../api/types";
import { TestServer } from "../../test/server";
import SignIn from "./SignIn";

const server = new TestServer();
beforeAll(() => server.start());
afterAll(() => server.stop());

// The project map sends one project name per group, as the server stores it.
const STORED: AuthConfig = {
  auth_mode: "both",
  has_local_superadmin: true,
  oidc: {
    enabled: true, issuer: "https://id.example", clientId: "ombrix", clientSecret: "••••••",
    redirectUri: "http://127.0.0.1/api/auth/oidc/callback", projectMap: { qa: "alpha" },
  },
  session_minutes: 480,
  session_minutes_max: 10080,
  session_minutes_min: 5,
};

describe("SignIn", () => {
  it("shows and saves the project map as one project per group", async () => {
    server.on("GET /api/admin/auth-config", { json: STORED });
    server.on("PUT /api/admin/auth-config", { json: { success: true, message: "Saved." } });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={client}>
        <SignIn />
      </QueryClientProvider>,
    );
    const map = await screen.findByTestId("oidc-project-map");
    const project = within(map).getByLabelText("Project");
    expect(project).toHaveProperty("value", "alpha");
    fireEvent.change(project, { target: { value: "beta" } });
    fireEvent.click(screen.getByTestId("signin-form-save"));
    await waitFor(() => expect(server.seen.some((s) => s.method === "PUT")).toBe(true));
    const put = server.seen.find((s) => s.method === "PUT")!;
    expect(JSON.parse(put.body).oidc.projectMap).toEqual({ qa: "beta" });
  });
});
