import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "../api/core";
import { SECRET_MASK } from "../api/types";
import { SecretField } from "./SecretField";
import { FieldError, SettingsForm, useSettingsForm } from "./SettingsForm";
import { TestServer } from "../test/server";

const server = new TestServer();
beforeAll(() => server.start());
afterAll(() => server.stop());
afterEach(cleanup);

interface Doc {
  retention_days: number;
  pre_script: string;
  token: string;
  extra: { kept: boolean };
}

function Form() {
  const form = useSettingsForm<Doc>({
    queryKey: ["doc"],
    load: () => api.get<Doc>("/api/doc"),
    save: (d) => api.post("/api/doc", d),
    fieldOf: (m) => (m.startsWith("Pre-script") ? "pre_script" : null),
  });
  return (
    <SettingsForm form={form} title="Doc" testId="doc" test={{ run: (d) => api.post("/api/doc/test", d, { acceptRefusal: true }) }}>
      {(d) => (
        <>
          <input data-testid="days" value={d.retention_days} onChange={(e) => form.set({ retention_days: Number(e.target.value) })} />
          <input data-testid="script" value={d.pre_script} onChange={(e) => form.set({ pre_script: e.target.value })} />
          <FieldError message={form.fieldError("pre_script")} testId="script-error" />
          <SecretField id="token" label="Token" value={d.token} onChange={(v) => form.set({ token: v })} clearable />
        </>
      )}
    </SettingsForm>
  );
}

function show() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(<QueryClientProvider client={client}><Form /></QueryClientProvider>);
}

const STORED: Doc = { retention_days: 30, pre_script: "npx bddgen", token: SECRET_MASK, extra: { kept: true } };
const bodies = () => server.seen.filter((s) => s.method === "POST" && s.url === "/api/doc").map((s) => JSON.parse(s.body));

describe("SettingsForm", () => {
  it("saves the whole loaded object with the edit, keeps a stored secret as the mask and shows the server's answer", async () => {
    server.seen = [];
    server.on("GET /api/doc", { json: STORED });
    server.on("POST /api/doc", { json: { success: true, message: "Project settings saved." } });
    show();
    fireEvent.change(await screen.findByTestId("days"), { target: { value: "7" } });
    expect(screen.getByTestId("doc-dirty")).toBeTruthy();
    expect((screen.getByTestId("token") as HTMLInputElement).value).toBe(SECRET_MASK);
    fireEvent.click(screen.getByTestId("doc-save"));
    expect((await screen.findByTestId("doc-saved")).textContent).toBe("Project settings saved.");
    expect(bodies()).toEqual([{ ...STORED, retention_days: 7 }]);
  });

  it("puts a refusal at its field, or above the buttons, and a 503 in a blocking banner", async () => {
    server.on("GET /api/doc", { json: STORED });
    server.on("POST /api/doc", { status: 400, json: { success: false, message: "Pre-script may not contain shell operators (; & | $ ` ( ) { } < > % )." } });
    show();
    fireEvent.change(await screen.findByTestId("script"), { target: { value: "npx a; rm -rf /" } });
    fireEvent.click(screen.getByTestId("doc-save"));
    expect((await screen.findByTestId("script-error")).textContent).toContain("Pre-script may not contain shell operators");
    expect(screen.queryByTestId("doc-error")).toBeNull();

    server.on("POST /api/doc", { status: 200, json: { success: false, message: "Session timeout must be between 5 and 10080 minutes." } });
    fireEvent.click(screen.getByTestId("doc-save"));
    expect((await screen.findByTestId("doc-error")).textContent).toContain("Session timeout must be between 5 and 10080 minutes.");

    server.on("POST /api/doc", { status: 503, json: { success: false, message: "The settings file was set aside." } });
    fireEvent.click(screen.getByTestId("doc-save"));
    expect((await screen.findByTestId("doc-blocking")).textContent).toContain("The settings file was set aside.");
  });

  it("shows a failed test as its own text, sent with the unsaved draft", async () => {
    server.seen = [];
    server.on("GET /api/doc", { json: STORED });
    server.on("POST /api/doc/test", { json: { ok: false, message: "git ls-remote failed: fatal: repository not found" } });
    show();
    fireEvent.change(await screen.findByTestId("days"), { target: { value: "9" } });
    fireEvent.click(screen.getByTestId("doc-test"));
    const result = await screen.findByTestId("doc-test-result");
    expect(result.textContent).toBe("git ls-remote failed: fatal: repository not found");
    expect(result.getAttribute("data-ok")).toBe("false");
    expect(JSON.parse(server.seen.find((s) => s.url === "/api/doc/test")!.body).retention_days).toBe(9);
  });
});

function Secret({ initial, clearable }: { initial: string; clearable?: boolean }) {
  const [v, setV] = useState(initial);
  return (
    <>
      <SecretField id="s" label="Secret" value={v} onChange={setV} clearable={clearable} />
      <output data-testid="sent">{JSON.stringify(v)}</output>
    </>
  );
}
const sent = () => JSON.parse(screen.getByTestId("sent").textContent!);

describe("SecretField", () => {
  it("keeps a stored secret as the mask until changed, blank falls back to the mask, Clear sends empty", () => {
    render(<Secret initial={SECRET_MASK} clearable />);
    expect((screen.getByTestId("s") as HTMLInputElement).readOnly).toBe(true);
    fireEvent.click(screen.getByTestId("s-change"));
    fireEvent.change(screen.getByTestId("s"), { target: { value: "new-secret" } });
    expect(sent()).toBe("new-secret");
    fireEvent.change(screen.getByTestId("s"), { target: { value: "" } });
    expect(sent()).toBe(SECRET_MASK);
    fireEvent.click(screen.getByText("Keep the stored value"));
    fireEvent.click(screen.getByTestId("s-clear"));
    expect(sent()).toBe("");
  });

  it("is a plain password input when nothing is stored", () => {
    render(<Secret initial="" />);
    const input = screen.getByTestId("s") as HTMLInputElement;
    expect(input.type).toBe("password");
    fireEvent.change(input, { target: { value: "typed" } });
    expect(sent()).toBe("typed");
    fireEvent.change(input, { target: { value: "" } });
    expect(sent()).toBe("");
  });
});
