// The frozen evidence report of a release opens in its own named window (one per release,
// reused on the next open), never inside the app's DOM. Printing opens the same window and
// prints it once it has loaded.
import { releasesApi } from "../../api";

export const evidenceWindowName = (id: string) => `ombrix-evidence-${id.replace(/[^A-Za-z0-9_-]/g, "_")}`;

export function openEvidence(id: string): Window | null {
  return window.open(releasesApi.reportUrl(id), evidenceWindowName(id));
}

export function printEvidence(id: string): void {
  const w = openEvidence(id);
  if (!w) return;
  const print = () => {
    w.focus();
    w.print();
  };
  if (w.document.readyState === "complete" && w.location.href !== "about:blank") print();
  else w.addEventListener("load", print, { once: true });
}
