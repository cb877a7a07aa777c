// A missing dependency install (node_modules and the like) makes every run fail early:
// say so above the console, with the way to fix it for admins.
import { Link } from "react-router";
import { useQuery } from "@tanstack/react-query";
import { getDependencies } from "../../api/runs";
import { hasRole, useShell } from "../../layouts/shell";
import { runsKeys } from "../../api/keys/runs";

export function DependencyBanner() {
  const { user } = useShell();
  const deps = useQuery({ queryKey: runsKeys.dependencies, queryFn: getDependencies, staleTime: 60_000, retry: false });
  if (!deps.data || deps.data.installed) return null;
  return (
    <div className="notice notice--warn home-banner" role="status" data-testid="dependency-banner">
      {deps.data.message ?? `The project's dependencies are not installed (${deps.data.install_label}).`}{" "}
      {hasRole(user, "admin") && <Link to="/settings/maintenance">Install them under Settings › Maintenance.</Link>}
    </div>
  );
}
