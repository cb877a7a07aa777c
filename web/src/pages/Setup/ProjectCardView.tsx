// One project of the wizard's projects step: a local folder (checked as it is typed) or
// an HTTPS clone, with its name, port, runtime and package manager.
import { CopyableError } from "../../components/CopyableError";
import type { ProjectCard } from "./form";
import { PathHint } from "./PathHint";

export function ProjectCardView(props: {
  card: ProjectCard;
  index: number;
  token: string;
  bun: boolean;
  error: string | null;
  onChange: (c: ProjectCard) => void;
  onRemove: () => void;
}) {
  const { card, index, token, bun, error, onChange, onRemove } = props;
  const id = (f: string) => `p${index}-${f}`;
  const set = (patch: Partial<ProjectCard>) => onChange({ ...card, ...patch });
  return (
    <fieldset className="project-card" data-testid={`project-card-${index + 1}`}>
      <legend>Project #{index + 1}</legend>
      <div className="grid-2">
        <label className="field" htmlFor={id("name")}>
          <span className="field__label">Name</span>
          <input id={id("name")} value={card.name} onChange={(e) => set({ name: e.target.value })} data-testid="project-name-input" />
        </label>
        <label className="field" htmlFor={id("port")}>
          <span className="field__label">Port</span>
          <input id={id("port")} inputMode="numeric" value={card.port} onChange={(e) => set({ port: e.target.value })} data-testid="project-port" />
        </label>
      </div>
      <div className="segmented" role="radiogroup" aria-label="Source">
        {(["local", "git"] as const).map((s) => (
          <label key={s} className={card.source === s ? "segmented__item segmented__item--on" : "segmented__item"}>
            <input type="radio" name={id("source")} checked={card.source === s} onChange={() => set({ source: s })} />
            {s === "local" ? "Local folder" : "Clone over HTTPS"}
          </label>
        ))}
      </div>
      {card.source === "local" ? (
        <label className="field" htmlFor={id("path")}>
          <span className="field__label">Folder</span>
          <input id={id("path")} className="mono" placeholder="/srv/tests/shop" value={card.path}
            onChange={(e) => set({ path: e.target.value })} data-testid="project-path" />
          <PathHint token={token} path={card.path} onDetected={(runtime) => set({ runtime })} />
        </label>
      ) : (
        <>
          <label className="field" htmlFor={id("url")}>
            <span className="field__label">Repository URL (https://)</span>
            <input id={id("url")} className="mono" placeholder="https://git.example.com/team/tests.git" value={card.gitUrl}
              onChange={(e) => set({ gitUrl: e.target.value })} data-testid="project-git-url" />
          </label>
          <div className="grid-2">
            <label className="field" htmlFor={id("branch")}>
              <span className="field__label">Branch (optional)</span>
              <input id={id("branch")} value={card.branch} onChange={(e) => set({ branch: e.target.value })} />
            </label>
            <label className="field" htmlFor={id("subdir")}>
              <span className="field__label">Subfolder (optional)</span>
              <input id={id("subdir")} value={card.subdir} onChange={(e) => set({ subdir: e.target.value })} />
            </label>
            <label className="field" htmlFor={id("user")}>
              <span className="field__label">User (optional)</span>
              <input id={id("user")} autoComplete="off" value={card.username} onChange={(e) => set({ username: e.target.value })} />
            </label>
            <label className="field" htmlFor={id("token")}>
              <span className="field__label">Password or token (optional)</span>
              <input id={id("token")} type="password" autoComplete="new-password" value={card.password}
                onChange={(e) => set({ password: e.target.value })} />
            </label>
          </div>
        </>
      )}
      <div className="grid-2">
        <label className="field" htmlFor={id("runtime")}>
          <span className="field__label">Runtime</span>
          <select id={id("runtime")} value={card.runtime} onChange={(e) => set({ runtime: e.target.value })}
            aria-describedby={id("runtime-note")} data-testid="project-runtime">
            <option value="node">Node (Playwright)</option>
            <option value="python">Python (pytest)</option>
          </select>
          <span className="field__hint" id={id("runtime-note")} data-testid="project-runtime-note">
            The runtime cannot be changed after set-up.
          </span>
        </label>
        <label className="field" htmlFor={id("pm")}>
          <span className="field__label">Package manager</span>
          <select id={id("pm")} value={card.bun ? "bun" : "npm"} onChange={(e) => set({ bun: e.target.value === "bun" })}>
            <option value="npm">npm</option>
            <option value="bun" disabled={!bun}>Bun{bun ? "" : " (not available on this server)"}</option>
          </select>
        </label>
      </div>
      <CopyableError message={error} testId={`project-error-${index + 1}`} />
      <div className="row row--end">
        <button type="button" className="btn btn--ghost btn--small btn--danger" onClick={onRemove} data-testid="project-remove">
          Remove project
        </button>
      </div>
    </fieldset>
  );
}
