// The project folder as a git checkout: remote, branch and method, a connection test, the
// deploy key, and pulls with their live log and the record of the last one.
import { useEffect, useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import {
  forgetGitCredentials, generateGitSsh, getGitConfig, gitStatus, pullGit, saveGitConfig, savedGitCredentials, testGit, type GitConfigInput,
} from "../../api/admin";
import type { GitConfig } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { SettingsForm, useSettingsForm } from "../../components/SettingsForm";
import { TaskLog, useTaskStatus } from "../../components/TaskLog";
import { useToast } from "../../components/Toast";
import { hasRole, useShell } from "../../layouts/shell";
import { Check, Group, Select, TextField, when } from "./fields";
import { adminKeys } from "../../api/keys/admin";

const FRESH: GitConfig = { enabled: false, remote: "", branch: "main", auth: { method: "https" }, allow_remember_credentials: false };

function PullPanel({ config }: { config: GitConfig | null }) {
  const client = useQueryClient();
  const toast = useToast();
  const [fast, setFast] = useState(false);
  const status = useTaskStatus(adminKeys.gitStatus, gitStatus, fast);
  const running = status.data?.status === "running";
  const wasRunning = useRef(false);
  useEffect(() => {
    if (running) {
      wasRunning.current = true;
      setFast(true);
    } else if (wasRunning.current && status.data) {
      // The pull ended: its record is in the configuration now.
      wasRunning.current = false;
      setFast(false);
      void client.invalidateQueries({ queryKey: adminKeys.git });
    }
  }, [running, status.data, client]);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(false);
  const saved = useQuery({ queryKey: adminKeys.gitSavedCredentials, queryFn: savedGitCredentials, retry: false, enabled: config?.auth.method === "https" });
  const pull = useMutation({
    mutationFn: () => pullGit({ username: username || undefined, password: password || undefined, remember: remember || undefined }),
    onSuccess: (a) => {
      toast(a.message);
      setPassword("");
      wasRunning.current = true;
      setFast(true);
      void status.refetch();
    },
  });
  const forget = useMutation({
    mutationFn: forgetGitCredentials,
    onSuccess: (a) => {
      toast(a.message);
      void saved.refetch();
    },
  });
  const last = config?.last_pull;
  return (
    <div className="card" data-testid="git-pull">
      <h2>Pull</h2>
      {config?.auth.method === "https" && (
        <div className="grid-2">
          <TextField id="git-pull-user" label="Username (optional)" value={username} onChange={setUsername} />
          <TextField id="git-pull-pass" label="Password or token (optional)" type="password" value={password} onChange={setPassword} />
        </div>
      )}
      {config?.allow_remember_credentials && <Check id="git-remember" label="Remember these credentials for me" checked={remember} onChange={setRemember} />}
      {saved.data && (
        <p className="row">
          <span>Saved credentials: <strong>{saved.data.username}</strong></span>
          <button type="button" className="btn btn--small btn--ghost" onClick={() => forget.mutate()} disabled={forget.isPending}>Forget</button>
        </p>
      )}
      <div className="row">
        <button type="button" className="btn btn--primary" onClick={() => pull.mutate()} disabled={pull.isPending || running} data-testid="git-pull-start">
          {running ? "Pulling…" : pull.isPending ? "Starting…" : "Pull now"}
        </button>
        {last && (
          <span data-testid="git-last-pull" className={last.ok ? "" : "field__hint--bad"}>
            Last pull {last.ok ? "✓" : "✗"} <span className="mono" data-testid="git-last-commit">{last.commit?.slice(0, 12)}</span> at{" "}
            <time dateTime={last.at} title={last.at} data-testid="git-last-at">{when(last.at)}</time>
            {last.message ? ` — ${last.message}` : ""}
          </span>
        )}
      </div>
      <CopyableError message={pull.error ? errorText(pull.error) : null} testId="git-pull-error" />
      <CopyableError message={forget.error ? errorText(forget.error) : null} />
      <TaskLog status={status.data} testId="git-log" />
    </div>
  );
}

export default function Git() {
  const { user, capabilities } = useShell();
  const client = useQueryClient();
  const toast = useToast();
  const sa = hasRole(user, "superAdmin");
  const [creds, setCreds] = useState({ username: "", password: "" });
  const body = (d: GitConfig): GitConfigInput => ({
    enabled: d.enabled, remote: d.remote, branch: d.branch, auth: { method: d.auth.method },
    ...(sa ? { allow_remember_credentials: d.allow_remember_credentials } : {}),
  });
  const form = useSettingsForm<GitConfig | null>({
    queryKey: adminKeys.git,
    load: getGitConfig,
    toDraft: (c) => c ?? structuredClone(FRESH),
    save: (d) => saveGitConfig(body(d!)),
  });
  const keygen = useMutation({
    mutationFn: generateGitSsh,
    onSuccess: () => {
      toast("Deploy key generated.");
      void client.invalidateQueries({ queryKey: adminKeys.git });
    },
  });
  const set = (p: Partial<GitConfig>) => form.update((d) => ({ ...d!, ...p }));
  const publicKey = keygen.data?.publicKey ?? form.loaded?.auth.publicKey;
  return (
    <div className="stack" data-testid="settings-git">
      {capabilities && !capabilities.git && <p className="notice notice--warn" data-testid="git-missing">Git is not installed on the server: nothing here can work until it is.</p>}
      {capabilities?.git_repo_beyond_project && (
        <p className="notice notice--warn">The project folder sits inside a larger git repository; a pull updates that whole checkout.</p>
      )}
      <SettingsForm form={form} title="Repository" testId="git-form"
        test={{ label: "Test connection", run: (d) => testGit({ ...body(d!), username: creds.username || undefined, password: creds.password || undefined }) }}>
        {(d) => (
          <>
            <Check id="git-enabled" label="Keep the project in step with a git remote" checked={d!.enabled} onChange={(v) => set({ enabled: v })} />
            <div className="grid-2">
              <TextField id="git-remote" label="Remote URL" value={d!.remote} placeholder="https://git.example/team/tests.git" onChange={(v) => set({ remote: v })} />
              <TextField id="git-branch" label="Branch" value={d!.branch} onChange={(v) => set({ branch: v })} />
            </div>
            <Select id="git-method" label="Sign-in method" value={d!.auth.method} options={[{ value: "https", label: "HTTPS (user name and token)" }, { value: "ssh", label: "SSH deploy key" }]}
              onChange={(v) => set({ auth: { ...d!.auth, method: v as "https" | "ssh" } })} />
            {sa && (
              <Check id="git-allow-remember" label="Let users remember their HTTPS credentials (turning this off forgets every saved credential)"
                checked={d!.allow_remember_credentials} onChange={(v) => set({ allow_remember_credentials: v })} />
            )}
            {d!.auth.method === "https" && (
              <div className="grid-2">
                <TextField id="git-test-user" label="Username for the test (optional)" value={creds.username} onChange={(v) => setCreds((c) => ({ ...c, username: v }))} />
                <TextField id="git-test-pass" label="Password for the test (optional)" type="password" value={creds.password} onChange={(v) => setCreds((c) => ({ ...c, password: v }))} />
              </div>
            )}
            {d!.auth.method === "ssh" && (
              <Group title="Deploy key">
                {publicKey ? (
                  <>
                    <pre className="code-block" data-testid="git-public-key">{publicKey}</pre>
                    <button type="button" className="btn btn--small" onClick={() => void navigator.clipboard?.writeText(publicKey)}>Copy public key</button>
                  </>
                ) : <p className="muted">No key yet: generate one, add its public half to the repository as a deploy key, then save.</p>}
                <button type="button" className="btn btn--small" onClick={() => keygen.mutate()} disabled={keygen.isPending} data-testid="git-keygen">
                  {keygen.isPending ? "Generating…" : publicKey ? "Generate a new key" : "Generate deploy key"}
                </button>
                <CopyableError message={keygen.error ? errorText(keygen.error) : null} />
              </Group>
            )}
          </>
        )}
      </SettingsForm>
      {form.frame.load.isSuccess && <PullPanel config={form.loaded ?? null} />}
    </div>
  );
}
