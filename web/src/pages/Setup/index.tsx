// The first-run wizard (setup server, at / and /setup). It first asks for the one-time token
// the console printed, then walks through the account, the projects, the storage and the
// sign-in method, and submits them in one request. The wizard's state lives in memory: the
// server has no other page paths. After a success it waits for the server to change into
// the launcher or a dashboard and reloads.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { ApiError } from "../../api/core";
import { submitSetup } from "../../api/setup";
import type { ModeInfo, SetupProject, SetupRequest, SetupResult } from "../../api/types";
import { CopyableError, errorText } from "../../components/CopyableError";
import { Spinner } from "../../components/Spinner";
import { placeRefusal, type ProjectCard, type Placed, type StepName, newCard, toProjects } from "./form";
import { Frame } from "./Frame";
import { ProjectCardView } from "./ProjectCardView";
import { Result } from "./Result";
import { TokenStep } from "./TokenStep";

const STEPS: { name: StepName; title: string }[] = [
  { name: "account", title: "Account" },
  { name: "projects", title: "Projects" },
  { name: "storage", title: "Storage" },
  { name: "signin", title: "Sign-in" },
  { name: "review", title: "Review" },
];

const PASSWORD_MISMATCH = "The passwords do not match.";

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
