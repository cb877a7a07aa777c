import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { useState, type ReactNode } from "react";
import { api } from "../api/core";
import type { Release, UserInfo } from "../api/types";
import { RejectDialog, SignDialog } from "../pages/Release/dialogs";
import ChangePasswordModal from "../session/ChangePasswordModal";
import { serveForTests } from "../test/server";
import { ButtonRow } from "./ButtonRow";
import { CopyableError } from "./CopyableError";
import { ToastProvider } from "./Toast";
import { UserAdmin, type UserSource } from "./UserAdmin";
import { useSubmit } from "./useSubmit";

const server = serveForTests();

function show(el: ReactNode) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <ToastProvider>{el}</ToastProvider>
    </QueryClientProvider>,
  );
}

const ROOT: UserInfo = { username: "root", role: "superAdmin", approver: false, auth_source: "local" };
const QA: UserInfo = { username: "qa", role: "executor", approver: false, projects: ["alpha"], auth_source: "local" };
const users: UserSource = {
  usersKey: ["test-users"],
  projectNamesKey: ["test-project-names"],
  listUsers: () => api.get<UserInfo[]>("/api/users"),
  projectNames: () => api.get<string[]>("/api/project-names"),
  createUser: (u) => api.post("/api/users", u),
  editUser: (name, u) => api.put(`/api/users/${name}`, u),
  deleteUser: (name) => api.del(`/api/users/${name}`),
};
const DRAFT: Release = {
  id: "rel-1", name: "R1", env: "", status: "draft", createdBy: "lead", createdAt: "", signedBy: null, signedAt: null,
  meaning: null, comment: null, packSha256: null, runIds: ["run-1"],
};
const noop = () => {};
const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });

// Each dialog opened and filled in, the element whose event sends, and the request it sends.
const DIALOGS: { name: string; open: () => Promise<HTMLElement>; request: string; answer: unknown }[] = [
  {
    name: "change password (a form)",
    open: async () => {
      show(<ChangePasswordModal open onClose={noop} />);
      type("cp-current", "old-pw");
      type("cp-new", "new-pw");
      type("cp-repeat", "new-pw");
      return screen.getByTestId("cp-submit").closest("form")!;
    },
    request: "POST /api/auth/change-password",
    answer: { success: true, message: "Password changed." },
  },
  {
    name: "sign a release (a form with a countdown)",
    open: async () => {
      show(<SignDialog open release={DRAFT} runIds={DRAFT.runIds} unmet={false} onClose={noop} onDone={noop} onStale={noop} />);
      type("sign-password", "pw");
      return screen.getByTestId("sign-submit").closest("form")!;
    },
    request: "POST /api/releases/rel-1/sign",
    answer: { release: { ...DRAFT, status: "signed" } },
  },
  {
    name: "delete an account (a confirmation button)",
    open: async () => {
      server.on("GET /api/users", { json: [ROOT, QA] });
      server.on("GET /api/project-names", { json: ["alpha"] });
      show(<UserAdmin source={users} me={ROOT} defaultProjects={[]} workflows={null} testId="users" />);
      fireEvent.click(await screen.findByTestId("user-delete-qa"));
      return screen.getByTestId("user-delete-confirm");
    },
    request: "DELETE /api/users/qa",
    answer: { success: true, message: "User deleted" },
  },
];

describe("the dialogs' submit", () => {
  it.each(DIALOGS)("$name: a second submit before the dialog redraws sends nothing", async ({ open, request, answer }) => {
    server.on(request, { json: answer });
    const target = await open();
    const send = () => (target.tagName === "FORM" ? fireEvent.submit(target) : fireEvent.click(target));
    // Both events reach the page before React draws the busy state (a double click).
    act(() => {
      send();
      send();
    });
    const sent = () => server.seen.filter((s) => `${s.method} ${s.url}` === request);
    await waitFor(() => expect(sent()).toHaveLength(1));
    // Long enough for a second request to have arrived, had it been sent.
    await act(() => new Promise((r) => setTimeout(r, 200)));
    expect(sent()).toHaveLength(1);
  });

  it("keeps a rejection without a comment from being sent", async () => {
    server.on("POST /api/releases/rel-1/reject", { json: { release: DRAFT } });
    show(<RejectDialog open release={DRAFT} onClose={noop} onDone={noop} />);
    type("reject-password", "pw");
    fireEvent.submit(screen.getByTestId("reject-submit").closest("form")!);
    expect(screen.getByTestId("reject-comment-hint").textContent).toBe("A rejection needs a comment.");
    await act(() => new Promise((r) => setTimeout(r, 100)));
    expect(server.seen.filter((s) => s.method === "POST")).toHaveLength(0);
  });
});

// A dialog's foot over the hook, with the request held open until the test lets it end.
function Harness({ action }: { action: () => Promise<unknown> }) {
  const [closed, setClosed] = useState(false);
  const s = useSubmit(action, { onDone: () => setClosed(true) });
  if (closed) return <p data-testid="closed">closed</p>;
  return (
    <form onSubmit={s.submit}>
      <CopyableError message={s.error} testId="error" />
      <ButtonRow label="Save" busyLabel="Saving…" busy={s.busy} onCancel={noop} testId="save" />
    </form>
  );
}

describe("useSubmit with ButtonRow", () => {
  it("shows the refusal, clears it on the next submit, disables both buttons while busy and closes on success", async () => {
    let release: () => void = noop;
    const answers = [
      () => Promise.reject(new Error("Port is already in use by the launcher or another project.")),
      () => new Promise<void>((r) => (release = r)),
    ];
    render(<Harness action={() => answers.shift()!()} />);
    const save = screen.getByTestId("save") as HTMLButtonElement;
    const cancel = screen.getByText("Cancel") as HTMLButtonElement;

    fireEvent.click(save);
    expect((await screen.findByTestId("error")).textContent).toContain("Port is already in use by the launcher or another project.");
    expect([save.disabled, cancel.disabled, save.textContent]).toEqual([false, false, "Save"]);

    fireEvent.click(save);
    await waitFor(() => expect(save.textContent).toBe("Saving…"));
    expect([save.disabled, cancel.disabled]).toEqual([true, true]);
    expect(screen.queryByTestId("error")).toBeNull();

    act(() => release());
    expect(await screen.findByTestId("closed")).toBeTruthy();
  });
});
