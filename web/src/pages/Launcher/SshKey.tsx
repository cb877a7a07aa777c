// The instance SSH key (super-admin): its public half to copy into the git host, a new
// key pair, or an imported private key. The private key is never shown.
import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { generateSshKey, getSshKey, importSshKey } from "../../api/launcher";
import { ButtonRow } from "../../components/ButtonRow";
import { CopyableError, errorText } from "../../components/CopyableError";
import { Dialog } from "../../components/Dialog";
import { PageHeader } from "../../components/PageHeader";
import { PageLoading } from "../../components/Spinner";
import { useToast } from "../../components/Toast";
import { useSubmit } from "../../components/useSubmit";
import { launcherKeys } from "../../api/keys/launcher";

export function SshKey() {
  const client = useQueryClient();
  const toast = useToast();
  const key = useQuery({ queryKey: launcherKeys.sshKey, queryFn: getSshKey, retry: false });
  const [confirming, setConfirming] = useState(false);
  const [importing, setImporting] = useState(false);
  const [privateKey, setPrivateKey] = useState("");
  const [copied, setCopied] = useState(false);
  const done = (answer: { message: string }) => {
    toast(answer.message);
    setConfirming(false);
    setImporting(false);
    setPrivateKey("");
    void client.invalidateQueries({ queryKey: launcherKeys.sshKey });
  };
  const generate = useSubmit(generateSshKey, { onDone: done });
  const upload = useSubmit(() => importSshKey(privateKey), { onDone: done });
  const configured = key.data?.configured === true;

  return (
    <section data-testid="launcher-sshkey">
      <PageHeader title="Instance SSH key">
        <button type="button" className="btn" onClick={() => setImporting(true)} data-testid="ssh-import">Import key</button>
        <button type="button" className="btn btn--primary" disabled={generate.busy}
          onClick={() => (configured ? setConfirming(true) : void generate.run())} data-testid="ssh-generate">
          {generate.busy ? "Generating…" : configured ? "Generate a new key" : "Generate key"}
        </button>
      </PageHeader>
      <p className="muted">Projects cloned over SSH use this key. Add its public half to the git host as a deploy key.</p>
      {key.isPending ? (
        <PageLoading />
      ) : key.error ? (
        <CopyableError message={errorText(key.error)} retry={() => void key.refetch()} />
      ) : configured ? (
        <div className="card form" data-testid="ssh-configured">
          <div className="row">
            <span className="badge badge--ok">Configured</span>
            <span className="muted">{key.data.keyType}{key.data.createdAt ? ` · created ${new Date(key.data.createdAt).toLocaleString()}` : ""}</span>
          </div>
          <pre className="code-block" data-testid="ssh-public-key">{key.data.publicKey}</pre>
          <div className="row">
            <button type="button" className="btn btn--small" onClick={async () => {
              await navigator.clipboard?.writeText(key.data.publicKey ?? "");
              setCopied(true);
              setTimeout(() => setCopied(false), 1500);
            }}>{copied ? "Copied" : "Copy public key"}</button>
          </div>
        </div>
      ) : (
        <div className="empty" data-testid="ssh-none">
          <h2 className="empty__title">No instance key yet</h2>
          <div className="empty__text">Generate one, or import an existing private key.</div>
        </div>
      )}
      <CopyableError message={confirming ? null : generate.error} testId="ssh-error" />
      <Dialog open={confirming} title="Replace the instance key?" onClose={() => setConfirming(false)} locked={generate.busy} testId="ssh-confirm">
        <div className="form">
          <p>Every git host that trusts the current public key must be given the new one. The old key cannot be restored.</p>
          <CopyableError message={generate.error} />
          <ButtonRow label="Replace key" busyLabel="Generating…" busy={generate.busy} tone="danger" onAction={generate.run} onCancel={() => setConfirming(false)} />
        </div>
      </Dialog>
      <Dialog open={importing} title="Import a private key" onClose={() => setImporting(false)} locked={upload.busy} testId="ssh-import-dialog">
        <form className="form" onSubmit={upload.submit}>
          <label className="field" htmlFor="ssh-private">
            <span className="field__label">Private key (OpenSSH or PEM)</span>
            <textarea id="ssh-private" className="mono" rows={8} spellCheck={false} value={privateKey}
              onChange={(e) => setPrivateKey(e.target.value)} data-testid="ssh-private" />
          </label>
          {configured && <p className="notice notice--warn">The current key is replaced.</p>}
          <CopyableError message={upload.error} testId="ssh-import-error" />
          <ButtonRow label="Import" busyLabel="Importing…" busy={upload.busy} disabled={privateKey.trim() === ""} onCancel={() => setImporting(false)} />
        </form>
      </Dialog>
    </section>
  );
}
