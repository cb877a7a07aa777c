// The first-run wizard (setup server, at / and /setup). It first asks for the one-time token
// the console printed, then walks through the account, the projects, the storage and the
// sign-in method, and submits them in one request. The wizard's state lives in memory: the
// server has no other page paths. After a success it waits for the server to change into
// the launcher or a dashboard and reloads.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { ApiError } from "../../api/core";
import { submitSetup, validatePath } from "../../api/setup";
import type { ModeInfo, PathCheck, SetupProject, SetupRequest, SetupResult } from "../../api/types";
import { getMode } from "../../api/shell";
import { CopyableError, errorText } from "../../components/CopyableError";
import { JsonReporterWarning } from "../../components/JsonReporterWarning";
import { Spinner } from "../../components/Spinner";
import { Brand } from "../../session/Brand";
import { ThemeToggle } from "../../session/ThemeToggle";
import { sameHostUrl } from "../../session/paths";
import { placeRefusal, type ProjectCard, type Placed, type StepName, newCard, toProjects } from "./form";

const STEPS: { name: StepName; title: string }[] = [
  { name: "account", title: "Account" },
  { name: "projects", title: "Projects" },
  { name: "storage", title: "Storage" },
  { name: "signin", title: "Sign-in" },
  { name: "review", title: "Review" },
];

const PASSWORD_MISMATCH = "The passwords do not match.";
const SWITCH_WAIT_MS = 30_000;

function Frame({ children, wide = false }: { children: React.ReactNode; wide?: boolean }) {
  return (
    <main className="auth-page">
      <section className={wide ? "auth-card auth-card--wide" : "auth-card"} data-testid="page-setup">
        <div className="row row--between">
          <Brand className="auth-card__brand" />
          <ThemeToggle />
        </div>
        {children}
      </section>
    </main>
  );
}

function TokenStep({ onToken }: { onToken: (t: string) => void }) {
  const [token, setToken] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      // An empty path check proves the token without changing anything.
      await validatePath(token.trim(), "");
      onToken(token.trim());
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  return (
    <form className="form" onSubmit={submit} data-testid="setup-token-step">
      <h1 className="auth-card__title">Set up ombrix</h1>
      <p className="muted">
        Enter the one-time setup token. The server printed it in its console when it started ("Setup token: …").
      </p>
      <label className="field" htmlFor="setup-token">
        <span className="field__label">Setup token</span>
        <input id="setup-token" className="mono" required autoFocus autoComplete="off" spellCheck={false}
          value={token} onChange={(e) => setToken(e.target.value)} data-testid="setup-token" />
      </label>
      <CopyableError message={error} testId="setup-token-error" />
      <button type="submit" className="btn btn--primary btn--block" disabled={busy} data-testid="setup-token-submit">
        {busy ? "Checking…" : "Continue"}
      </button>
    </form>
  );
}

// onDetected hears each runtime the server finds in a new folder, so the card's select can
// follow it; the user's own choice afterwards stands until the folder changes.
function PathHint({ token, path, onDetected }: { token: string; path: string; onDetected: (runtime: string) => void }) {
  const [check, setCheck] = useState<PathCheck | null>(null);
  const detected = check?.ok && check.exists ? check.detected : null;
  const heard = useRef(onDetected);
  heard.current = onDetected;
  useEffect(() => {
    if (detected) heard.current(detected);
  }, [detected]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setCheck(null);
    setError(null);
    if (path.trim() === "") return;
    const ctl = new AbortController();
    const timer = setTimeout(() => {
      validatePath(token, path, ctl.signal).then(setCheck, (e) => {
        if (!(e instanceof DOMException)) setError(errorText(e));
      });
    }, 300);
    return () => {
      clearTimeout(timer);
      ctl.abort();
    };
  }, [token, path]);
  if (error) return <span className="field__hint field__hint--bad" data-testid="path-hint">{error}</span>;
  if (!check) return null;
  if (!check.ok) return <span className="field__hint field__hint--bad" data-testid="path-hint">{check.error}</span>;
  if (!check.exists)
    return (
      <span className="field__hint field__hint--bad" data-testid="path-hint">
        {check.resolved} does not exist
      </span>
    );
  return (
    <>
      <span className={`field__hint ${check.detected ? "field__hint--ok" : ""}`} data-testid="path-hint">
        {check.resolved}: {check.detected ? `${check.detected} detected` : "no test project detected"}
        {check.hasPackageJson ? " · package.json" : ""}
      </span>
      <JsonReporterWarning configs={check.configsWithoutJsonReporter ?? []} testId="path-json-warning" />
    </>
  );
}

function ProjectCardView(props: {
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

function Result({ result, mode }: { result: SetupResult; mode: ModeInfo }) {
  const [late, setLate] = useState(false);
  useEffect(() => {
    const started = Date.now();
    let stopped = false;
    const tick = async () => {
      if (stopped) return;
      try {
        const m = await getMode();
        if (m.mode !== "setup") {
          window.location.replace("/");
          return;
        }
      } catch {
        // the wizard has stopped and the next server is not up yet
      }
      if (Date.now() - started > SWITCH_WAIT_MS) setLate(true);
      setTimeout(tick, 1000);
    };
    const timer = setTimeout(tick, 1000);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [mode.version]);
  return (
    <div className="form" data-testid="setup-result">
      <h1 className="auth-card__title">Setup is complete</h1>
      <ul className="result-list">
        {result.projects.map((p) => (
          <li key={p.name} data-testid="setup-result-project">
            <span className="result-list__name">{p.name}</span>
            <span className="mono">port {p.port}</span>
            {late ? (
              <a href={sameHostUrl(p.port)}>{sameHostUrl(p.port)}</a>
            ) : (
              <span className="muted">Starting…</span>
            )}
          </li>
        ))}
      </ul>
      {late ? (
        <p className="notice notice--warn" data-testid="setup-late">
          Nothing answers on this port yet. Open a project directly from the links above.
        </p>
      ) : (
        <Spinner label="Switching to the service…" testId="setup-switching" />
      )}
    </div>
  );
}

export default function Setup({ mode }: { mode: ModeInfo }) {
  const [token, setToken] = useState<string | null>(null);
  const [step, setStep] = useState(0);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [cards, setCards] = useState<ProjectCard[]>([newCard(0)]);
  const [storage, setStorage] = useState<"sqlite" | "files">("sqlite");
  const [authMode, setAuthMode] = useState<"local" | "sso" | "both">("local");
  const [oidc, setOidc] = useState({ issuer: "", clientId: "", clientSecret: "", redirectUri: "" });
  const [placed, setPlaced] = useState<Placed | null>(null);
  const [localError, setLocalError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState<SetupResult | null>(null);
  const [blocked, setBlocked] = useState<{ text: string; signIn: boolean } | null>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const bun = mode.bun === true;

  useEffect(() => heading.current?.focus(), [step]);

  if (done) return <Frame><Result result={done} mode={mode} /></Frame>;
  if (blocked)
    return (
      <Frame>
        <div className="form" data-testid="setup-blocked">
          <CopyableError message={blocked.text} />
          {blocked.signIn && <a className="btn btn--primary" href="/">Go to sign-in</a>}
        </div>
      </Frame>
    );
  if (!token) return <Frame><TokenStep onToken={setToken} /></Frame>;

  const current = STEPS[step].name;
  const stepError = placed && placed.step === current && placed.card === null ? placed.text : null;

  const next = (e: FormEvent) => {
    e.preventDefault();
    setLocalError(null);
    if (current === "account" && password !== repeat) {
      setLocalError(PASSWORD_MISMATCH);
      return;
    }
    setStep((s) => Math.min(s + 1, STEPS.length - 1));
  };

  const submit = async () => {
    const body: SetupRequest = {
      admin: { username, password },
      projects: toProjects(cards),
      storage,
      auth_mode: authMode,
    };
    if (authMode !== "local") body.oidc = oidc;
    setBusy(true);
    setPlaced(null);
    try {
      setDone(await submitSetup(token, body));
    } catch (err) {
      setBusy(false);
      const text = errorText(err);
      const status = err instanceof ApiError ? err.status : 0;
      if (status === 409 || status === 503) {
        setBlocked({ text, signIn: status === 409 });
        return;
      }
      const where = placeRefusal(text, cards);
      setPlaced(where);
      setStep(STEPS.findIndex((s) => s.name === where.step));
    }
  };

  const cloning = busy && cards.some((c) => c.source === "git");

  return (
    <Frame wide>
      <ol className="stepper" aria-label="Setup steps">
        {STEPS.map((s, i) => (
          <li key={s.name} className={i === step ? "stepper__item stepper__item--on" : i < step ? "stepper__item stepper__item--done" : "stepper__item"}
            aria-current={i === step ? "step" : undefined}>
            <span className="stepper__num">{i + 1}</span> {s.title}
          </li>
        ))}
      </ol>
      <form className="form" onSubmit={current === "review" ? (e) => { e.preventDefault(); void submit(); } : next}
        data-testid={`setup-step-${current}`} aria-busy={busy}>
        <h1 className="auth-card__title" tabIndex={-1} ref={heading}>{STEPS[step].title}</h1>
        {current === "account" && (
          <>
            <p className="muted">The first account. It becomes the super-admin of this instance.</p>
            <label className="field" htmlFor="setup-user">
              <span className="field__label">Username</span>
              <input id="setup-user" autoComplete="username" value={username} onChange={(e) => setUsername(e.target.value)} data-testid="setup-username" />
            </label>
            <label className="field" htmlFor="setup-password">
              <span className="field__label">Password</span>
              <input id="setup-password" type="password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} data-testid="setup-password" />
            </label>
            <label className="field" htmlFor="setup-repeat">
              <span className="field__label">Repeat the password</span>
              <input id="setup-repeat" type="password" autoComplete="new-password" value={repeat} onChange={(e) => setRepeat(e.target.value)} data-testid="setup-repeat" />
            </label>
          </>
        )}
        {current === "projects" && (
          <>
            <p className="muted">Each project gets a dashboard of its own on its port.</p>
            {cards.map((c, i) => (
              <ProjectCardView key={c.key} card={c} index={i} token={token} bun={bun}
                error={placed && placed.step === "projects" && placed.card === i ? placed.text : null}
                onChange={(nc) => setCards((list) => list.map((x, j) => (j === i ? nc : x)))}
                onRemove={() => setCards((list) => list.filter((_, j) => j !== i))} />
            ))}
            {cards.length === 0 && <p className="empty empty--small">No project yet. Add at least one.</p>}
            <button type="button" className="btn" onClick={() => setCards((list) => [...list, newCard(list.length)])} data-testid="project-add">
              + Add project
            </button>
          </>
        )}
        {current === "storage" && (
          <fieldset>
            <legend>Where run history is kept</legend>
            {([["sqlite", "SQLite database (recommended)"], ["files", "Files (one folder per run)"]] as const).map(([v, label]) => (
              <label key={v} className="choice">
                <input type="radio" name="storage" checked={storage === v} onChange={() => setStorage(v)} data-testid={`storage-${v}`} />
                {label}
              </label>
            ))}
          </fieldset>
        )}
        {current === "signin" && (
          <>
            <fieldset>
              <legend>How people sign in</legend>
              {([["local", "Passwords only"], ["sso", "Single sign-on (OIDC) only"], ["both", "Passwords and single sign-on"]] as const).map(([v, label]) => (
                <label key={v} className="choice">
                  <input type="radio" name="auth_mode" checked={authMode === v} onChange={() => setAuthMode(v)} data-testid={`auth-${v}`} />
                  {label}
                </label>
              ))}
            </fieldset>
            {authMode !== "local" && (
              <div className="grid-2">
                {([["issuer", "Issuer URL"], ["clientId", "Client ID"], ["clientSecret", "Client secret"], ["redirectUri", "Redirect URI"]] as const).map(([k, label]) => (
                  <label key={k} className="field" htmlFor={`oidc-${k}`}>
                    <span className="field__label">{label}</span>
                    <input id={`oidc-${k}`} type={k === "clientSecret" ? "password" : "text"} autoComplete="off" value={oidc[k]}
                      onChange={(e) => setOidc({ ...oidc, [k]: e.target.value })} />
                  </label>
                ))}
              </div>
            )}
          </>
        )}
        {current === "review" && (
          <dl className="review">
            <dt>Account</dt>
            <dd>{username || <span className="muted">(none)</span>}</dd>
            <dt>Projects</dt>
            <dd>
              {cards.length === 0 ? <span className="muted">(none)</span> : (
                <ul>
                  {toProjects(cards).map((p: SetupProject, i) => (
                    <li key={i}>{p.name || "(no name)"} · port {String(p.port) || "?"} · {p.git_url ?? p.path ?? ""}</li>
                  ))}
                </ul>
              )}
            </dd>
            <dt>Storage</dt>
            <dd>{storage === "files" ? "Files" : "SQLite"}</dd>
            <dt>Sign-in</dt>
            <dd>{authMode === "local" ? "Passwords only" : authMode === "sso" ? "Single sign-on only" : "Passwords and single sign-on"}</dd>
          </dl>
        )}
        <CopyableError message={localError ?? stepError} testId="setup-error" />
        {cloning && <Spinner label="Cloning… this can take minutes." testId="setup-cloning" />}
        <div className="row row--between">
          <button type="button" className="btn btn--ghost" disabled={step === 0 || busy} onClick={() => setStep((s) => s - 1)} data-testid="setup-back">
            Back
          </button>
          {current === "review" ? (
            <button type="submit" className="btn btn--primary" disabled={busy} data-testid="setup-submit">
              {busy ? "Setting up…" : "Finish setup"}
            </button>
          ) : (
            <button type="submit" className="btn btn--primary" data-testid="setup-next">Next</button>
          )}
        </div>
      </form>
    </Frame>
  );
}
