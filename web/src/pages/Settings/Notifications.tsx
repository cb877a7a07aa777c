// Where run outcomes are announced: Slack, Teams and webhook channels and one e-mail
// channel. Channel URLs and the mail password are secrets: stored ones come back masked
// and are kept when sent back masked. Tests use the form as it is, unsaved edits included.
import { useState } from "react";
import { useMutation } from "@tanstack/react-query";
import { getNotifications, notificationsStatus, saveNotifications, testChannel, testNotifications } from "../../api/admin";
import type { MailChannel, NotificationsConfig, NotifyChannel, TestResult } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { SecretField } from "../../components/SecretField";
import { SettingsForm, useSettingsForm } from "../../components/SettingsForm";
import { usePolling } from "../../components/usePolling";
import { Check, Group, ListField, Select, TextField, when } from "./fields";
import { adminKeys } from "../../api/keys/admin";

const FRESH: NotificationsConfig = { enabled: false, channels: [] };
const FRESH_MAIL: MailChannel = { enabled: true, host: "", port: 587, secure: false, user: "", password: "", from: "", to: [] };

function ChannelTest({ id, draft, testId }: { id: string; draft: NotificationsConfig; testId: string }) {
  const t = useMutation<TestResult>({ mutationFn: () => testChannel(id, draft) });
  return (
    <span className="row">
      <button type="button" className="btn btn--small" onClick={() => t.mutate()} disabled={t.isPending} data-testid={`${testId}-test`}>
        {t.isPending ? "Testing…" : "Test"}
      </button>
      {t.data && (
        <span className={t.data.ok ? "field__hint field__hint--ok" : "field__hint field__hint--bad"} data-testid={`${testId}-result`}>
          {t.data.ok ? "✓" : "✗"} {t.data.message}
        </span>
      )}
      {t.error && <CopyableError message={errorText(t.error)} testId={`${testId}-error`} />}
    </span>
  );
}

export default function Notifications() {
  const status = usePolling(adminKeys.notificationsStatus, notificationsStatus, { intervalMs: 30_000 });
  const [serial, setSerial] = useState(0);
  const form = useSettingsForm<NotificationsConfig | null>({
    queryKey: adminKeys.notifications,
    load: getNotifications,
    toDraft: (c) => {
      const d = structuredClone(c ?? FRESH);
      delete d.last_notify;
      return d;
    },
    save: (d) => saveNotifications(d!),
  });
  const setChannel = (i: number, p: Partial<NotifyChannel>) =>
    form.update((d) => ({ ...d!, channels: d!.channels.map((c, j) => (j === i ? { ...c, ...p } : c)) }));
  const mail = (p: Partial<MailChannel>) => form.update((d) => ({ ...d!, email: { ...(d!.email ?? FRESH_MAIL), ...p } }));
  const last = status.data;
  return (
    <div className="stack" data-testid="settings-notifications">
      <SettingsForm form={form} title="Notifications" testId="notify-form"
        test={{ label: "Send test", run: (d) => testNotifications(d!) }}>
        {(d) => (
          <>
            <Check id="notify-enabled" label="Send notifications" checked={d!.enabled} onChange={(v) => form.set({ enabled: v })} />
            <Group title="Channels">
              {d!.channels.length === 0 && <p className="muted">No channels yet: add one for each chat room or receiver.</p>}
              {d!.channels.map((c, i) => (
                <div key={c.id} className="channel-row" data-testid={`channel-${i}`}>
                  <div className="grid-2">
                    <TextField id={`channel-${i}-label`} label="Name" value={c.label} onChange={(v) => setChannel(i, { label: v })} />
                    <Select id={`channel-${i}-type`} label="Type" value={c.type} options={["slack", "teams", "webhook"]}
                      onChange={(v) => setChannel(i, { type: v as NotifyChannel["type"] })} />
                  </div>
                  <SecretField key={`${c.id}-${serial}`} id={`channel-${i}-url`} label="URL" value={c.url} onChange={(v) => setChannel(i, { url: v })} />
                  <div className="row row--between">
                    <Check id={`channel-${i}-enabled`} label="Enabled" checked={c.enabled} onChange={(v) => setChannel(i, { enabled: v })} />
                    <span className="row">
                      <ChannelTest id={c.id} draft={d!} testId={`channel-${i}`} />
                      <button type="button" className="btn btn--small btn--ghost" onClick={() => form.update((x) => ({ ...x!, channels: x!.channels.filter((_, j) => j !== i) }))}>
                        Remove
                      </button>
                    </span>
                  </div>
                </div>
              ))}
              <button type="button" className="btn btn--small" data-testid="channel-add" onClick={() => {
                setSerial((n) => n + 1);
                form.update((x) => ({ ...x!, channels: [...x!.channels, { id: `ch-${Date.now().toString(36)}`, type: "webhook", label: "", url: "", enabled: true }] }));
              }}>
                Add channel
              </button>
            </Group>
            <Group title="E-mail">
              <Check id="mail-on" label="Send e-mail too" checked={!!d!.email}
                onChange={(v) => form.update((x) => ({ ...x!, email: v ? (form.loaded?.email ?? structuredClone(FRESH_MAIL)) : undefined }))} />
              {d!.email && (
                <>
                  <div className="grid-2">
                    <TextField id="mail-host" label="SMTP host" value={d!.email.host} onChange={(v) => mail({ host: v })} />
                    <TextField id="mail-port" label="Port" type="number" value={d!.email.port} onChange={(v) => mail({ port: Number(v) })} />
                    <TextField id="mail-user" label="User (optional)" value={d!.email.user} onChange={(v) => mail({ user: v })} />
                    <SecretField id="mail-pass" label="Password" value={d!.email.password ?? ""} onChange={(v) => mail({ password: v })} />
                    <TextField id="mail-from" label="From" value={d!.email.from} onChange={(v) => mail({ from: v })} />
                    <ListField id="mail-to" label="To (comma separated)" value={d!.email.to} onChange={(v) => mail({ to: v })} />
                  </div>
                  <div className="row row--between">
                    <Check id="mail-secure" label="TLS from the start (port 465)" checked={d!.email.secure} onChange={(v) => mail({ secure: v })} />
                    <Check id="mail-enabled" label="Enabled" checked={d!.email.enabled} onChange={(v) => mail({ enabled: v })} />
                    <ChannelTest id="email" draft={d!} testId="mail" />
                  </div>
                </>
              )}
            </Group>
          </>
        )}
      </SettingsForm>
      <p className={last ? (last.ok ? "notice notice--ok" : "notice notice--error") : "muted"} data-testid="notify-last">
        {last ? <>Last notification {last.ok ? "✓" : "✗"} via {last.channel} at <time dateTime={last.at} title={last.at}>{when(last.at)}</time>: {last.message}</> : "No notification has been sent yet."}
      </p>
    </div>
  );
}
