// The API's messages as the console reads them (proto3 JSON: zero values
// are left out), and the words and times the views show for them.

export interface Downtime {
  id?: string; author?: string; comment?: string; start?: string; end?: string;
  fixed?: object; flexible?: { duration?: string; activeFrom?: string; activeUntil?: string };
  triggered?: { triggeredBy?: string; activeFrom?: string; activeUntil?: string }; recurring?: { name?: string; period?: string };
}
export interface Comment { id?: string; author?: string; text?: string; at?: string }
export interface ObjectStatus {
  host?: string; service?: string; status?: string; stateType?: string; output?: string;
  flapping?: boolean; reachable?: boolean; lastChange?: string;
  acked?: boolean; ackAuthor?: string; ackComment?: string; ackSticky?: boolean;
  downtimes?: Downtime[]; comments?: Comment[]; kind?: string; realm?: string;
  checkPeriod?: string; notificationPeriod?: string;
  attempt?: number; maxAttempts?: number; lastCheck?: string; inDowntime?: boolean;
  problem?: boolean; handled?: boolean; state?: string;
}
export interface Problem { object?: ObjectStatus; hostsBehind?: number; servicesBehind?: number }
export interface StateCount { state?: string; total?: number; handled?: number }
export interface ProgramStatus {
  notificationsEnabled?: boolean; hostChecksEnabled?: boolean; serviceChecksEnabled?: boolean;
  flapDetectionEnabled?: boolean; eventHandlersEnabled?: boolean;
  hostNotificationsOff?: string[]; serviceNotificationsOff?: string[];
}
export interface ProblemsAnswer {
  counts?: { hosts?: StateCount[]; services?: StateCount[] };
  unhandled?: Problem[]; handled?: Problem[]; unhandledTotal?: number; handledTotal?: number;
  program?: ProgramStatus; etag?: string; notModified?: boolean;
}
export interface StatusAnswer { objects?: ObjectStatus[]; total?: number; etag?: string; notModified?: boolean }
export interface PerfValue {
  label?: string; value?: number; unit?: string; warn?: string; crit?: string; min?: string; max?: string; status?: string;
}
export interface ObjectSwitch { name?: string; enabled?: boolean; programEnabled?: boolean; configured?: boolean }
export interface ObjectDetail {
  status?: ObjectStatus; address?: string; checkType?: string; checkCommand?: string;
  checkInterval?: string; retryInterval?: string; nextCheck?: string; executionTime?: string;
  perfdata?: string; perf?: PerfValue[]; switches?: ObjectSwitch[];
  parents?: ObjectStatus[]; children?: ObjectStatus[]; services?: ObjectStatus[]; host?: ObjectStatus;
  labels?: Record<string, string>; flapValue?: number; configured?: boolean;
}
export interface HistoryEntry {
  host?: string; service?: string; fromStatus?: string; toStatus?: string;
  fromStateType?: string; toStateType?: string; attempt?: number; flapping?: boolean; at?: string;
  kind?: string; event?: string; author?: string; contact?: string; contactKind?: string;
  text?: string; detail?: string; start?: string; end?: string; maxAttempts?: number;
}
export interface StatusFilter {
  kind?: string; states?: string[]; handling?: string; selector?: string; text?: string;
  behind?: string; problems?: boolean;
}

export const isHost = (o: { service?: string; kind?: string }) =>
  !o.service && o.kind !== "OBJECT_KIND_PROCESS";

export const objectName = (o: { host?: string; service?: string }) =>
  o.service ? `${o.host ?? ""}/${o.service}` : o.host ?? "";

export function objectHref(o: { host?: string; service?: string; realm?: string }): string {
  const path = `#/object/${encodeURIComponent(o.host ?? "")}${o.service ? "/" + encodeURIComponent(o.service) : ""}`;
  return o.realm ? `${path}?realm=${encodeURIComponent(o.realm)}` : path;
}

const statusWord = (s?: string) => (s ?? "STATUS_PENDING").replace(/^STATUS_/, "").toLowerCase();

// The state word of a row: the server's when it gave one (the console's
// procedures do), else the same rule over the row's own fields.
export function stateOf(o: ObjectStatus): string {
  if (o.state) return o.state;
  if (!isHost(o)) return statusWord(o.status);
  if (!o.reachable) return "unreachable";
  const s = statusWord(o.status);
  if (s === "pending") return "pending";
  return s === "ok" ? "up" : "down";
}

const RANK: Record<string, number> = { down: 7, unreachable: 6, critical: 5, unknown: 4, warning: 3, pending: 1 };
export const severity = (state: string) => RANK[state] ?? 0;
export const isProblem = (o: ObjectStatus) => (o.state ? !!o.problem : severity(stateOf(o)) > 1);

export function inDowntime(o: ObjectStatus, now = Date.now()): boolean {
  // proto3 JSON leaves false out: a row the console's procedures made
  // (it has its state word) says it outright.
  if (o.state) return !!o.inDowntime;
  return (o.downtimes ?? []).some((d) => {
    // A flexible or triggered downtime is in effect only once it began.
    const w = d.flexible ?? d.triggered;
    const from = ms(w ? w.activeFrom : d.start), to = ms(w ? w.activeUntil : d.end);
    return from !== null && from <= now && (to === null || now < to);
  });
}

export function isHandled(o: ObjectStatus): boolean {
  if (o.state) return !!o.handled;
  return isProblem(o) && (!!o.acked || inDowntime(o) || !o.reachable);
}

// Why a handled problem needs no one: the first reason that holds.
export function handledBy(o: ObjectStatus): string {
  if (o.acked) return `acknowledged${o.ackAuthor ? " by " + o.ackAuthor : ""}`;
  if (inDowntime(o)) {
    const d = (o.downtimes ?? []).find((x) => ms(x.end) !== null);
    return d?.end ? `in downtime until ${localTime(d.end)}` : "in downtime";
  }
  if (!o.reachable) return isHost(o) ? "unreachable: a parent is down" : "its host is down or unreachable";
  return "";
}

// --- times ---

// Milliseconds since the epoch of a Timestamp's JSON text; null for none
// and for the zero instant (year 1), which the API uses for "never".
export function ms(t?: string): number | null {
  if (!t || t.startsWith("0001-")) return null;
  const v = Date.parse(t);
  return Number.isNaN(v) ? null : v;
}

const pad = (n: number) => String(n).padStart(2, "0");

// In the browser's zone, to the second: 2026-03-01 13:04:05.
export function localTime(t?: string | number): string {
  const v = typeof t === "number" ? t : ms(t);
  if (v === null) return "never";
  const d = new Date(v);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// A span in the largest two units: "45 s", "12 min", "3 h 5 min", "2 d 4 h".
export function span(msecs: number): string {
  const s = Math.max(0, Math.floor(msecs / 1000));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  if (h < 24) return m % 60 ? `${h} h ${m % 60} min` : `${h} h`;
  const d = Math.floor(h / 24);
  return h % 24 ? `${d} d ${h % 24} h` : `${d} d`;
}

export function since(t?: string, now = Date.now()): string {
  const v = ms(t);
  return v === null ? "" : span(now - v);
}

// A Duration's JSON text ("1.5s") as milliseconds.
export function durationMs(d?: string): number | null {
  if (!d) return null;
  const m = /^(-?[\d.]+)s$/.exec(d);
  return m ? Number(m[1]) * 1000 : null;
}

export function durationText(d?: string): string {
  const v = durationMs(d);
  if (v === null) return "";
  if (v < 1000) return `${Math.round(v)} ms`;
  if (v < 60000) return `${(v / 1000).toFixed(v < 10000 ? 2 : 1)} s`;
  return span(v);
}

// The attempt and whether the state is SOFT or HARD: "SOFT 2/3".
export function attemptText(o: ObjectStatus): string {
  const type = (o.stateType ?? "STATE_TYPE_SOFT").replace(/^STATE_TYPE_/, "");
  if (!o.maxAttempts) return type;
  return `${type} ${o.attempt ?? 0}/${o.maxAttempts}`;
}

export const stateLabel = (state: string) => state.toUpperCase();
