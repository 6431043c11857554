// How the views show a failed call.

import { ConnectError } from "./connect";
import { h } from "./dom";

export function describe(e: unknown): string {
  if (e instanceof ConnectError) return e.code === "unauthenticated" ? "not authorized" : e.message;
  return e instanceof Error ? e.message : String(e);
}

export const unimplemented = (e: unknown) => e instanceof ConnectError && e.code === "unimplemented";

// A failed-precondition answer carries the explanation the view shows.
export function explain(e: unknown): HTMLElement {
  if (e instanceof ConnectError && e.code === "failed_precondition") return h("p", { class: "note" }, e.message);
  return h("p", { class: "error" }, describe(e));
}
