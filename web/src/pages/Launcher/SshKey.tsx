// The instance SSH key (super-admin): its public half to copy into the git host, a new
// key pair, or an imported private key. The private key is never shown.
import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { generateSshKey, getSshKey, importSshKey } from "../../api/launcher";
import { CopyableError, errorText } from "../../components/CopyableError";
import { Dialog } from "../../components/Dialog";
import { PageHeader } from "../../components/PageHeader";
import { PageLoading } from "../../components/Spinner";
import { useToast } from "../../components/Toast";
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
  const generate = useMutation({ mutationFn: generateSshKey, onSuccess: done });
  const upload = useMutation({ mutationFn: () => importSshKey(privateKey), onSuccess: done });
  const configured = key.data?.configured === true;

  return (
    <section data-testid="launcher-sshkey">
      <PageHeader title="Instance SSH key">
        <button type="button" className="btn" onClick={() => setImporting(true)} data-testid="ssh-import">Import key</button>
        <button type="button" className="btn btn--primary" disabled={generate.isPending}
          onClick={() => (configured ? setConfirming(true) : generate.mutate())} data-testid="ssh-generate">
          {generate.isPending ? "Generating…" : configured ? "Generate a new key" : "Generate key"}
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
      <CopyableError message={generate.error && !confirming ? errorText(generate.error) : null} testId="ssh-error" />
      <Dialog open={confirming} title="Replace the instance key?" onClose={() => setConfirming(false)} locked={generate.isPending} testId="ssh-confirm">
        <div className="form">
          <p>Every git host that trusts the current public key must be given the new one. The old key cannot be restored.</p>
          <CopyableError message={generate.error ? errorText(generate.error) : null} />
          <div className="row row--end">
            <button type="button" className="btn btn--ghost" onClick={() => setConfirming(false)} disabled={generate.isPending}>Cancel</button>
            <button type="button" className="btn btn--danger" onClick={() => generate.mutate()} disabled={generate.isPending}>
              {generate.isPending ? "Generating…" : "Replace key"}
            </button>
          </div>
        </div>
      </Dialog>
      <Dialog open={importing} title="Import a private key" onClose={() => setImporting(false)} locked={upload.isPending} testId="ssh-import-dialog">
        <form className="form" onSubmit={(e) => { e.preventDefault(); upload.mutate(); }}>
          <label className="field" htmlFor="ssh-private">
            <span className="field__label">Private key (OpenSSH or PEM)</span>
            <textarea id="ssh-private" className="mono" rows={8} spellCheck={false} value={privateKey}
              onChange={(e) => setPrivateKey(e.target.value)} data-testid="ssh-private" />
          </label>
          {configured && <p className="notice notice--warn">The current key is replaced.</p>}
          <CopyableError message={upload.error ? errorText(upload.error) : null} testId="ssh-import-error" />
          <div className="row row--end">
            <button type="button" className="btn btn--ghost" onClick={() => setImporting(false)} disabled={upload.isPending}>Cancel</button>
            <button type="submit" className="btn btn--primary" disabled={upload.isPending || privateKey.trim() === ""}>
              {upload.isPending ? "Importing…" : "Import"}
            </button>
          </div>
        </form>
      </Dialog>
    </section>
  );
}
