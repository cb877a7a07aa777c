// The account menu: change password (local accounts only) and sign out.
import { lazy, Suspense, useEffect, useRef, useState } from "react";
import type { UserInfo } from "../api/types";

const ChangePasswordModal = lazy(() => import("./ChangePasswordModal"));

export function UserMenu({ user, onSignOut }: { user: UserInfo; onSignOut: () => void }) {
  const [open, setOpen] = useState(false);
  const [changing, setChanging] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  return (
    <div className="user-menu" ref={box}>
      <button
        type="button"
        className="btn btn--ghost user-menu__button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={`Account ${user.username} (${user.role})`}
        onClick={() => setOpen((o) => !o)}
        data-testid="user-menu"
      >
        <span className="avatar" aria-hidden="true">{user.username.slice(0, 1).toUpperCase()}</span>
        <span className="user-menu__name">{user.username}</span>
        <span className="user-menu__role">{user.role}</span>
      </button>
      {open && (
        <div className="menu" role="menu">
          {user.auth_source !== "sso" && (
            <button type="button" role="menuitem" className="menu__item" data-testid="menu-change-password"
              onClick={() => { setOpen(false); setChanging(true); }}>
              Change password
            </button>
          )}
          <button type="button" role="menuitem" className="menu__item" data-testid="menu-sign-out"
            onClick={() => { setOpen(false); onSignOut(); }}>
            Sign out
          </button>
        </div>
      )}
      {changing && (
        <Suspense fallback={null}>
          <ChangePasswordModal open={changing} onClose={() => setChanging(false)} />
        </Suspense>
      )}
    </div>
  );
}
