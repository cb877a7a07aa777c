// The guard over unsaved settings: a changed form marks itself data-dirty="true" (see
// SettingsForm), and every way off the page asks first.
const LEAVE_TEXT = "Leave this page? Unsaved changes are lost.";

// For links that leave the page: true when no settings form holds unsaved changes, or
// the user agrees to drop them.
export function confirmLeave(text = LEAVE_TEXT): boolean {
  return !document.querySelector("[data-dirty='true']") || window.confirm(text);
}

// While a form is changed (guardHistory), the browser asks before a reload or a closed
// tab, and the back and forward buttons ask first. The router listens to "popstate" as
// well, so this listener must be on window before it (installLeaveGuard, called before
// the app renders): when the user stays, the event is hidden from the router and the
// history steps back to the form's entry, whose own "popstate" is hidden too.
let guarded: number | undefined;
let restoring = false;

function onPop(e: PopStateEvent) {
  if (restoring) {
    restoring = false;
    e.stopImmediatePropagation();
    return;
  }
  const to = (e.state as { idx?: number } | null)?.idx;
  if (guarded === undefined || to === undefined || to === guarded || window.confirm(LEAVE_TEXT)) return;
  e.stopImmediatePropagation();
  restoring = true;
  window.history.go(guarded - to);
}

export function installLeaveGuard(): void {
  window.addEventListener("popstate", onPop);
}

const onUnload = (e: BeforeUnloadEvent) => e.preventDefault();

export function guardHistory(): () => void {
  guarded = (window.history.state as { idx?: number } | null)?.idx;
  window.addEventListener("beforeunload", onUnload);
  return () => {
    guarded = undefined;
    window.removeEventListener("beforeunload", onUnload);
  };
}
