// Shown while the server does not answer; checks /api/health every second and hides
// itself (and refreshes the page's data) once it answers again.
import { useEffect, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { onSessionEvent } from "../api/core";
import { getHealth } from "../api/shell";

export function ServerDownBanner() {
  const [down, setDown] = useState(false);
  const client = useQueryClient();
  useEffect(
    () =>
      onSessionEvent((e) => {
        if (e === "offline") setDown(true);
        if (e === "online") setDown(false);
      }),
    [],
  );
  useEffect(() => {
    if (!down) return;
    const timer = setInterval(() => {
      getHealth().then(
        () => {
          setDown(false);
          void client.invalidateQueries();
        },
        () => {},
      );
    }, 1000);
    return () => clearInterval(timer);
  }, [down, client]);
  if (!down) return null;
  return (
    <div className="banner banner--down" role="alert" data-testid="server-down">
      <span className="spinner__dot" aria-hidden="true" /> The server does not answer. Reconnecting…
    </div>
  );
}
