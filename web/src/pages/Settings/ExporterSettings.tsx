// The settings page of one push target: a form over the target's whole settings record
// (its last push kept out of the draft), the target's connection test fed with the draft,
// and the polled line of its last push. A target is one description: its routes, the
// record a first save starts from and its fields.
import type { QueryKey } from "@tanstack/react-query";
import type { ReactNode } from "react";
import type { MessageResult, PushStatus, TestResult } from "../../api/types";
import { SettingsForm, useSettingsForm } from "../../components/SettingsForm";
import { usePolling } from "../../components/usePolling";
import { PushStatusLine } from "./PushStatusLine";

export interface ExporterTarget<C extends { last_push?: PushStatus }> {
  // The page is "settings-<page>"; its form and status line are "<prefix>-form", "<prefix>-status".
  page: string;
  prefix: string;
  title: string;
  keys: { config: QueryKey; status: QueryKey };
  load: () => Promise<C | null>;
  save: (c: C) => Promise<MessageResult>;
  test: (c: C) => Promise<TestResult>;
  status: () => Promise<PushStatus | null>;
  // What the form shows while nothing is stored.
  fresh: C;
  // The fields over the draft: `set` merges a patch, `update` replaces the draft.
  fields: (draft: C, set: (patch: Partial<C>) => void, update: (fn: (d: C) => C) => void) => ReactNode;
}

export function ExporterSettings<C extends { last_push?: PushStatus }>({ target }: { target: ExporterTarget<C> }) {
  const status = usePolling(target.keys.status, target.status, { intervalMs: 30_000 });
  const form = useSettingsForm<C | null>({
    queryKey: target.keys.config,
    load: target.load,
    toDraft: (c) => {
      const d = structuredClone(c ?? target.fresh);
      delete d.last_push;
      return d;
    },
    save: (d) => target.save(d!),
  });
  const update = (fn: (d: C) => C) => form.update((d) => fn(d!));
  const set = (p: Partial<C>) => update((d) => ({ ...d, ...p }));
  return (
    <div className="stack" data-testid={`settings-${target.page}`}>
      <SettingsForm form={form} title={target.title} testId={`${target.prefix}-form`} test={{ run: (d) => target.test(d!) }}>
        {(d) => target.fields(d!, set, update)}
      </SettingsForm>
      <PushStatusLine status={status.data} testId={`${target.prefix}-status`} />
    </div>
  );
}
