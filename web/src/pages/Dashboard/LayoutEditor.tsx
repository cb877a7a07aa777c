import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { adminApi } from "../../api";
import type { DashboardTile } from "../../api/types";
import { ButtonRow } from "../../components/ButtonRow";
import { CopyableError } from "../../components/CopyableError";
import { useToast } from "../../components/Toast";
import { useSubmit } from "../../components/useSubmit";
import { analyticsKeys } from "../../api/keys/analytics";
import { moveTile, tileTitle } from "./tiles";

// The admin's layout editor: drag a tile (or use the arrow buttons), toggle its eye, save.
export function LayoutEditor({ initial, onDone }: { initial: DashboardTile[]; onDone: () => void }) {
  const [list, setList] = useState(initial);
  const [dragged, setDragged] = useState<number | null>(null);
  const client = useQueryClient();
  const toast = useToast();
  const save = useSubmit(
    async () => {
      // The save replaces every project setting: send back what the server holds.
      const settings = await adminApi.getProjectSettings();
      return adminApi.saveProjectSettings({ ...settings, dashboard_layout: list });
    },
    {
      onDone: async (res) => {
        toast(res.message);
        await client.invalidateQueries({ queryKey: analyticsKeys.dashboardLayout });
        onDone();
      },
    },
  );
  return (
    <section className="card section-stack" data-testid="layout-editor" aria-label="Tile layout">
      <p className="muted" style={{ margin: 0 }}>
        Drag tiles to reorder them and switch off the ones the team should not see. Everyone signed in to this project sees the saved layout.
      </p>
      <ol className="list-plain">
        {list.map((t, i) => (
          <li
            key={t.id}
            draggable
            onDragStart={() => setDragged(i)}
            onDragOver={(e) => e.preventDefault()}
            onDrop={() => {
              if (dragged !== null) setList((l) => moveTile(l, dragged, i));
              setDragged(null);
            }}
            className={`card${t.visible ? "" : " tile--hidden"}`}
            style={{ padding: "0.45rem 0.7rem" }}
            data-testid={`layout-item-${t.id}`}
          >
            <span className="drag-handle" aria-hidden="true">
              ⋮⋮
            </span>
            <span className="grow">{tileTitle(t.id)}</span>
            <label className="field--inline field">
              <input
                type="checkbox"
                checked={t.visible}
                data-testid={`layout-visible-${t.id}`}
                onChange={(e) => setList((l) => l.map((x) => (x.id === t.id ? { ...x, visible: e.target.checked } : x)))}
              />
              <span>{t.visible ? "shown" : "hidden"}</span>
            </label>
            <button type="button" className="btn btn--small btn--ghost" aria-label={`Move ${tileTitle(t.id)} up`} disabled={i === 0} onClick={() => setList((l) => moveTile(l, i, i - 1))}>
              ↑
            </button>
            <button type="button" className="btn btn--small btn--ghost" aria-label={`Move ${tileTitle(t.id)} down`} disabled={i === list.length - 1} onClick={() => setList((l) => moveTile(l, i, i + 1))}>
              ↓
            </button>
          </li>
        ))}
      </ol>
      <CopyableError message={save.error} testId="layout-error" />
      <ButtonRow label="Save layout" busyLabel="Saving…" busy={save.busy} onAction={save.run} onCancel={onDone} testId="layout-save" />
    </section>
  );
}
