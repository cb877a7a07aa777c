// The colour theme: the stored choice when there is one, else the system's preference.
// The choice is applied as data-theme on <html>, which the style sheet reads.
import { useSyncExternalStore } from "react";
import onDark from "../assets/ombrix-lockup-on-dark.png";
import onLight from "../assets/ombrix-lockup-on-light.png";

export type Theme = "dark" | "light";
export const THEME_KEY = "ombrix-theme";

const listeners = new Set<() => void>();

// A change of the system preference matters while no choice is stored.
if (typeof window !== "undefined" && window.matchMedia) {
  window.matchMedia("(prefers-color-scheme: light)").addEventListener?.("change", () => {
    applyTheme();
    for (const l of listeners) l();
  });
}

function systemTheme(): Theme {
  if (typeof window === "undefined" || !window.matchMedia) return "dark";
  return window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
}

export function currentTheme(): Theme {
  try {
    const stored = localStorage.getItem(THEME_KEY);
    if (stored === "dark" || stored === "light") return stored;
  } catch {
    // storage may be unavailable (private mode); the system preference applies
  }
  return systemTheme();
}

export function applyTheme(theme: Theme = currentTheme()): void {
  document.documentElement.dataset.theme = theme;
  document.documentElement.style.colorScheme = theme;
}

export function setTheme(theme: Theme): void {
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch {
    // not remembered, still applied
  }
  applyTheme(theme);
  for (const l of listeners) l();
}

export function useTheme(): [Theme, (t: Theme) => void] {
  const theme = useSyncExternalStore(
    (cb) => {
      listeners.add(cb);
      return () => listeners.delete(cb);
    },
    currentTheme,
    () => "dark" as Theme,
  );
  return [theme, setTheme];
}

// The brand image drawn for the theme's background: light lettering on dark, dark on light.
export function brandImage(theme: Theme): string {
  return theme === "dark" ? onDark : onLight;
}
