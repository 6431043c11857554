// Where the views get their rows. A server with the console's procedures
// filters, sorts and pages itself and answers "not modified" to a known
// etag; one without them (an aggregator) is read through ListStatus and
// the same rules applied here.

import { call, ConnectError } from "./connect";
import {
  isHandled, isHost, isProblem, ms, ObjectDetail, ObjectStatus, objectName, Problem, ProblemsAnswer,
  ProgramStatus, severity, stateOf, StatusAnswer, StatusFilter,
} from "./model";

export interface ListQuery {
  filter: StatusFilter;
  sort: string;      // "name", "severity", "duration", "last_check", "output", "attempt", "service"
  reverse: boolean;
  offset: number;
  limit: number;
  realm?: string | null;
}

export interface RealmStatus { name?: string; reachable?: boolean; lastSeen?: string }

const SORTS: Record<string, string> = {
  name: "STATUS_SORT_NAME", severity: "STATUS_SORT_SEVERITY", duration: "STATUS_SORT_DURATION",
  last_check: "STATUS_SORT_LAST_CHECK", output: "STATUS_SORT_OUTPUT", attempt: "STATUS_SORT_ATTEMPT",
  service: "STATUS_SORT_SERVICE",
};

const unimplemented = (e: unknown) => e instanceof ConnectError && e.code === "unimplemented";

function wire(f: StatusFilter): object {
  return {
    ...(f.kind ? { kind: f.kind } : {}), ...(f.states?.length ? { states: f.states } : {}),
    ...(f.handling ? { handling: f.handling } : {}), ...(f.selector ? { selector: f.selector } : {}),
    ...(f.text ? { text: f.text } : {}), ...(f.behind ? { behind: f.behind } : {}),
    ...(f.problems ? { problems: true } : {}),
  };
}

class Source {
  // Null until the first answer tells whether the server has the console's procedures.
  private server: boolean | null = null;
  realms: RealmStatus[] = [];
  private rowsCache: { at: number; selector: string; rows: Promise<ObjectStatus[]> } | null = null;

  get local(): boolean { return this.server === false; }

  reset(): void {
    this.server = null;
    this.realms = [];
    this.rowsCache = null;
  }

  // After a command: the next read sees its effect.
  invalidate(): void { this.rowsCache = null; }

  private async tryServer<T>(remote: () => Promise<T>, local: () => Promise<T>): Promise<T> {
    if (this.server === false) return local();
    try {
      const r = await remote();
      this.server = true;
      return r;
    } catch (e) {
      if (this.server === null && unimplemented(e)) {
        this.server = false;
        return local();
      }
      throw e;
    }
  }

  // Every row of ListStatus (one call shared by the reads of about a second).
  private rows(selector = ""): Promise<ObjectStatus[]> {
    const now = Date.now();
    if (this.rowsCache && this.rowsCache.selector === selector && now - this.rowsCache.at < 1500) {
      return this.rowsCache.rows;
    }
    const rows = call<{ objects?: ObjectStatus[]; realms?: RealmStatus[] }>("QueryService", "ListStatus",
      selector ? { selector } : {}).then((r) => {
      this.realms = r.realms ?? [];
      return (r.objects ?? []).filter((o) => o.kind !== "OBJECT_KIND_PROCESS");
    });
    this.rowsCache = { at: now, selector, rows };
    rows.catch(() => { if (this.rowsCache?.rows === rows) this.rowsCache = null; });
    return rows;
  }

  status(q: ListQuery, etag = ""): Promise<StatusAnswer> {
    return this.tryServer(
      () => call<StatusAnswer>("QueryService", "QueryStatus", {
        filter: wire(q.filter), sort: SORTS[q.sort] ?? "STATUS_SORT_NAME", reverse: q.reverse,
        offset: q.offset, limit: q.limit, ...(etag ? { etag } : {}),
      }),
      async () => {
        const kept = sortRows(filterRows(await this.rows(q.filter.selector ?? ""), q), q.sort, q.reverse);
        return { objects: kept.slice(q.offset, q.offset + q.limit), total: kept.length };
      });
  }

  problems(selector: string, etag = ""): Promise<ProblemsAnswer> {
    return this.tryServer(
      () => call<ProblemsAnswer>("QueryService", "GetProblems", { ...(selector ? { selector } : {}), ...(etag ? { etag } : {}) }),
      async () => localProblems(await this.rows(selector)));
  }

  object(host: string, service: string, realm: string, etag = ""): Promise<{ object?: ObjectDetail; program?: ProgramStatus; etag?: string; notModified?: boolean }> {
    // A realm's row answers only what the aggregator serves: its status.
    if (realm) return this.localObject(host, service, realm);
    return this.tryServer(
      () => call("QueryService", "GetObject", { host, service, ...(etag ? { etag } : {}) }),
      () => this.localObject(host, service, realm));
  }

  private async localObject(host: string, service: string, realm: string) {
    const rows = (await this.rows()).filter((o) => o.host === host && (o.realm ?? "") === realm);
    const status = rows.find((o) => (o.service ?? "") === service);
    if (!status) throw new ConnectError("not_found", `object ${service ? host + "/" + service : host} not found`, []);
    const detail: ObjectDetail = { status, configured: true };
    if (service) detail.host = rows.find((o) => !o.service);
    else detail.services = rows.filter((o) => o.service);
    return { object: detail };
  }
}

export const source = new Source();

// --- the rules of the console's procedures, over ListStatus rows ---

function filterRows(rows: ObjectStatus[], q: ListQuery): ObjectStatus[] {
  const f = q.filter;
  const text = (f.text ?? "").toLowerCase();
  let kept = rows.filter((o) => {
    if (q.realm !== undefined && q.realm !== null && (o.realm ?? "") !== q.realm) return false;
    if (f.kind === "OBJECT_KIND_HOST" && !isHost(o)) return false;
    if (f.kind === "OBJECT_KIND_SERVICE" && isHost(o)) return false;
    if (f.problems && !isProblem(o)) return false;
    if (f.handling === "HANDLING_HANDLED" && !isHandled(o)) return false;
    if (f.handling === "HANDLING_UNHANDLED" && (!isProblem(o) || isHandled(o))) return false;
    if (f.states?.length && !f.states.includes(stateOf(o))) return false;
    if (text && !objectName(o).toLowerCase().includes(text) && !(o.output ?? "").toLowerCase().includes(text)) return false;
    return true;
  });
  // Without the topology, what a down host hides is its own services.
  if (f.behind) kept = kept.filter((o) => o.host === f.behind && o.service && !o.reachable);
  return kept;
}

const byName = (a: ObjectStatus, b: ObjectStatus) =>
  (a.realm ?? "").localeCompare(b.realm ?? "") || cmp(a.host ?? "", b.host ?? "") ||
  (isHost(a) === isHost(b) ? cmp(a.service ?? "", b.service ?? "") : isHost(a) ? -1 : 1);
const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
const changed = (o: ObjectStatus) => ms(o.lastChange) ?? 0;

function worseFirst(a: ObjectStatus, b: ObjectStatus): number {
  return severity(stateOf(b)) - severity(stateOf(a)) || changed(a) - changed(b) || byName(a, b);
}

function sortRows(rows: ObjectStatus[], sort: string, reverse: boolean): ObjectStatus[] {
  const dir = reverse ? -1 : 1;
  const key: Record<string, (a: ObjectStatus, b: ObjectStatus) => number> = {
    severity: worseFirst,
    duration: (a, b) => changed(a) - changed(b),
    last_check: (a, b) => (ms(b.lastCheck) ?? 0) - (ms(a.lastCheck) ?? 0),
    output: (a, b) => cmp(a.output ?? "", b.output ?? ""),
    attempt: (a, b) => (b.attempt ?? 0) - (a.attempt ?? 0),
    service: (a, b) => cmp(a.service ?? "", b.service ?? "") || cmp(a.host ?? "", b.host ?? ""),
  };
  const k = key[sort];
  const sorted = [...rows].sort(byName);
  if (!k) return reverse ? sorted.reverse() : sorted;
  return sorted.sort((a, b) => dir * k(a, b) || byName(a, b));
}

function localProblems(rows: ObjectStatus[]): ProblemsAnswer {
  const hosts: Record<string, { total: number; handled: number }> = {};
  const services: Record<string, { total: number; handled: number }> = {};
  for (const o of rows) {
    const c = (isHost(o) ? hosts : services)[stateOf(o)] ??= { total: 0, handled: 0 };
    c.total++;
    if (isHandled(o)) c.handled++;
  }
  const counts = (words: string[], m: typeof hosts) => words.map((state) => ({ state, ...(m[state] ?? { total: 0, handled: 0 }) }));
  const problems = rows.filter(isProblem).sort(worseFirst);
  // A down host's unreachable services fold under it.
  const down = new Map<string, Problem>();
  const unhandled: Problem[] = [], handled: Problem[] = [];
  for (const o of problems) {
    const key = `${o.realm ?? ""}\u0000${o.host ?? ""}`;
    if (o.service && !o.reachable && down.has(key)) {
      down.get(key)!.servicesBehind = (down.get(key)!.servicesBehind ?? 0) + 1;
      continue;
    }
    const p: Problem = { object: o };
    if (isHost(o) && stateOf(o) === "down") down.set(key, p);
    (isHandled(o) ? handled : unhandled).push(p);
  }
  return {
    counts: { hosts: counts(["up", "down", "unreachable", "pending"], hosts),
      services: counts(["ok", "warning", "critical", "unknown", "pending"], services) },
    unhandled, handled, unhandledTotal: unhandled.length, handledTotal: handled.length,
  };
}
