// The address's query, changed from what it is now rather than from what the last render saw.
// The router hands a function update the query of the render that made the setter, and its
// navigations render in a transition: a second field changed before that render lands would
// otherwise write back the query without the first.
import { useRef } from "react";
import { useSearchParams, type NavigateOptions } from "react-router";

export type QueryChange = (change: (next: URLSearchParams) => void, options?: NavigateOptions) => void;

export function useQueryParams(): [URLSearchParams, QueryChange] {
  const [params, setParams] = useSearchParams();
  const rendered = useRef(params);
  const latest = useRef(params);
  if (rendered.current !== params) {
    rendered.current = params;
    latest.current = params;
  }
  const change: QueryChange = (edit, options) => {
    const next = new URLSearchParams(latest.current);
    edit(next);
    latest.current = next;
    setParams(next, options);
  };
  return [params, change];
}

// A key set to a value, or dropped when there is none.
export function putParam(next: URLSearchParams, name: string, value: string | null) {
  if (value) next.set(name, value);
  else next.delete(name);
}
