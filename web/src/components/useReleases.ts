// The release list and the two drafting calls, over one shared cache entry: creating a
// release or changing a draft's runs refreshes the list and that release's detail.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { releasesApi } from "../api";
import type { NewRelease, ReleaseStatus } from "../api/types";
import { releasesKeys } from "../api/keys/releases";

export function useReleases(status?: ReleaseStatus | "") {
  const client = useQueryClient();
  const list = useQuery({ queryKey: releasesKeys.list, queryFn: releasesApi.listReleases });
  const releases = (list.data?.releases ?? []).filter((r) => !status || r.status === status);
  const create = useMutation({
    mutationFn: (body: NewRelease) => releasesApi.createRelease(body),
    onSuccess: () => client.invalidateQueries({ queryKey: releasesKeys.list }),
  });
  const setRuns = useMutation({
    mutationFn: ({ id, runIds }: { id: string; runIds: string[] }) => releasesApi.setReleaseRuns(id, runIds),
    onSuccess: (_r, { id }) => {
      void client.invalidateQueries({ queryKey: releasesKeys.list });
      void client.invalidateQueries({ queryKey: releasesKeys.release(id) });
    },
  });
  return { list, releases, create, setRuns };
}
