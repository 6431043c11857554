// The views beyond the problems, lists and object pages: downtimes,
// comments, history, groups, processes, contacts, panels, availability,
// the program switches and the configuration.

import { call, ConnectError } from "./connect";
import { chart, Series, timeline } from "./chart";
import { h, on, replace } from "./dom";
import { confirmPlain, programAct, sendCommand } from "./acts";
import { describe, explain, unimplemented } from "./errors";
import { historyTable } from "./history";
import {
  Comment, Downtime, durationText, HistoryEntry, localTime, ObjectStatus, objectHref, objectName, ProgramStatus,
  stateLabel, stateOf,
} from "./model";
import { source } from "./source";
import { View } from "./view";

export { describe, unimplemented };

// A procedure the server does not have (an aggregator's) takes its view
// out of the console; index.ts listens.
export function missing(e: unknown): boolean {
  if (!unimplemented(e)) return false;
  window.dispatchEvent(new CustomEvent("orvel-missing", { detail: location.hash.split("?", 1)[0].slice(1) }));
  return true;
}

// A view drawn by one function and redrawn by the polls only where it says.
function simple(title: string, draw: (el: HTMLElement) => Promise<void>, redraw = false): View {
  let target: HTMLElement | null = null;
  return {
    title,
    mount(el) { target = el; void draw(el).catch((e) => missing(e) || el.appendChild(explain(e))); },
    refresh: redraw ? async () => { if (target) await draw(target); } : undefined,
  };
}

// --- configuration ---

interface Diagnostic { message?: string; file?: string; line?: number; column?: number }

export function configView(): View {
  return simple("configuration", async (el) => {
    const text = h("textarea", { class: "config", spellcheck: "false", rows: "24", "aria-label": "configuration text" }) as HTMLTextAreaElement;
    const out = h("div", { class: "result", "aria-live": "polite" });
    const problems = (e: unknown) => {
      const diags = e instanceof ConnectError
        ? e.detail<{ diagnostics?: Diagnostic[] }>("orvel.v1.ConfigDiagnostics")?.diagnostics ?? [] : [];
      if (!diags.length) return replace(out, h("p", { class: "error" }, describe(e)));
      replace(out, h("ul", { class: "diagnostics" }, ...diags.map((d) =>
        h("li", {}, `${d.file ?? ""}:${d.line ?? 0}:${d.column ?? 0}: `, d.message ?? ""))));
    };
    const run = (method: string, done: string) => async () => {
      try {
        await call("AdminService", method, { cue: text.value });
        replace(out, h("p", { class: "ok" }, done));
      } catch (e) {
        problems(e);
      }
    };
    replace(el, h("h1", {}, "configuration"), text,
      h("div", { class: "actions" },
        on(h("button", { type: "button", class: "validate" }, "validate"), "click", run("ValidateConfig", "valid")),
        on(h("button", { type: "button", class: "apply" }, "apply"), "click", run("ApplyConfig", "applied"))),
      out);
    try {
      text.value = (await call<{ cue?: string }>("AdminService", "GetConfig")).cue ?? "";
    } catch (e) {
      problems(e);
    }
  });
}

// --- panels ---

interface Panel { name?: string; type?: string; range?: string }

export function panelsView(query: URLSearchParams, panels: Panel[]): View {
  const range = query.get("range") ?? "";
  const from = Number(query.get("from") ?? 0), to = Number(query.get("to") ?? 0);
  const only = query.get("panel");
  const boxes = new Map<string, HTMLElement>();
  const draw = async () => {
    await Promise.all([...boxes].map(async ([name, box]) => {
      const p = panels.find((x) => x.name === name)!;
      try {
        const r = await call<{ series?: Series[] }>("QueryService", "QueryPanel",
          { name, range: range || p.range || "", fromMs: from ? String(from) : "0", toMs: to ? String(to) : "0" });
        replace(box, h("h2", {}, name), chart(r.series ?? [], p.type === "area" ? "area" : "line"));
      } catch (e) {
        replace(box, h("h2", {}, name), explain(e));
      }
    }));
  };
  let timer: number | undefined;
  return {
    title: "panels",
    mount(el) {
      const sections = h("div", { class: "panels" });
      replace(el, h("h1", {}, "panels"),
        h("nav", { class: "ranges", "aria-label": "time range" }, ...["1h", "6h", "24h", "7d"].map((r) =>
          h("a", { href: `#/panels?range=${r}`, "aria-current": r === range ? "true" : undefined }, r))),
        sections);
      for (const p of panels.filter((x) => !only || x.name === only)) {
        const box = h("section", { class: "panel", "data-panel": p.name ?? "" }, h("h2", {}, p.name ?? ""));
        boxes.set(p.name ?? "", box);
        sections.appendChild(box);
      }
      if (!panels.length) sections.appendChild(h("p", { class: "empty" }, "No panels are configured (ui.panels)."));
      void draw();
      // Charts follow the data, but a range query a minute is plenty.
      timer = window.setInterval(() => void draw(), 60000);
    },
    unmount() { clearInterval(timer); },
  };
}

// --- availability ---

interface AvailabilityRow { objectId?: string; uptimePct?: number; noData?: boolean }
interface StateInterval { fromMs?: string; toMs?: string; status?: string }
interface SLOInfo { name?: string; selector?: string; target?: number; period?: string; memberCount?: number }
interface SLOReport {
  slo?: SLOInfo; uptimePct?: number; budgetSeconds?: string; budgetConsumedSeconds?: string; periodSeconds?: string;
  rows?: { row?: AvailabilityRow; budgetSeconds?: string; budgetConsumedSeconds?: string }[];
}

const pct = (row: AvailabilityRow | undefined) => row?.noData ? "no data" : `${(row?.uptimePct ?? 0).toFixed(3)} %`;
const seconds = (v?: string) => `${v ?? "0"} s`;
const PRESETS: [string, number][] = [["24h", 24 * 3600e3], ["7d", 7 * 86400e3], ["30d", 30 * 86400e3], ["90d", 90 * 86400e3]];

function localInput(msecs: number): string {
  const d = new Date(msecs);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

// A window of any length: a preset ending now, or from and to (query keys
// "range", "from" and "to", milliseconds).
export function availabilityView(query: URLSearchParams): View {
  const preset = PRESETS.find(([k]) => k === (query.get("range") ?? "24h")) ?? PRESETS[0];
  const custom = query.get("from") && query.get("to");
  const to = custom ? Number(query.get("to")) : Date.now();
  const from = custom ? Number(query.get("from")) : to - preset[1];
  return simple("availability", async (el) => {
    const window = { fromMs: String(from), toMs: String(to) };
    const objects = h("section", { class: "availability" });
    const slos = h("section", { class: "slos" });
    const fromInput = h("input", { type: "datetime-local", name: "from", value: localInput(from) }) as HTMLInputElement;
    const toInput = h("input", { type: "datetime-local", name: "to", value: localInput(to) }) as HTMLInputElement;
    const rangeForm = on(h("form", { class: "range" }, h("label", {}, "from ", fromInput), h("label", {}, "to ", toInput),
      h("button", { type: "submit" }, "show")), "submit", (ev) => {
      ev.preventDefault();
      const f = Date.parse(fromInput.value), t = Date.parse(toInput.value);
      if (!Number.isNaN(f) && !Number.isNaN(t) && t > f) location.hash = `#/availability?from=${f}&to=${t}`;
    });
    replace(el, h("h1", {}, "availability"),
      h("nav", { class: "ranges", "aria-label": "time range" }, ...PRESETS.map(([k]) =>
        h("a", { href: `#/availability?range=${k}`, "aria-current": !custom && k === preset[0] ? "true" : undefined }, `last ${k}`))),
      rangeForm, h("p", { class: "window" }, `${localTime(from)} – ${localTime(to)}`), objects, slos);
    await Promise.all([availabilityTable(objects, window, from, to), sloReports(slos, window)]);
  });
}

// No data source for availability, or one that cannot be reached, is a
// state of the installation, told as such rather than as a failure.
function emptyState(e: unknown): HTMLElement {
  const text = e instanceof ConnectError ? e.message : describe(e);
  if (e instanceof ConnectError && e.code === "failed_precondition") {
    return h("div", { class: "empty-state" }, h("h2", {}, "No availability data here"),
      h("p", {}, "No data source serves availability: set ui.availability to a ClickHouse data source that an events sink fills."),
      h("p", { class: "note" }, text));
  }
  if (e instanceof ConnectError && (e.code === "unavailable" || e.code === "internal")) {
    return h("div", { class: "empty-state" }, h("h2", {}, "The availability data source does not answer"),
      h("p", {}, "The history of states is kept there; until it answers there is nothing to show."),
      h("p", { class: "note" }, text));
  }
  return explain(e);
}

async function availabilityTable(el: HTMLElement, window: object, from: number, to: number): Promise<void> {
  let r: { rows?: AvailabilityRow[]; target?: number };
  try {
    r = await call("QueryService", "QueryAvailability", window);
  } catch (e) {
    if (unimplemented(e)) throw e;
    return replace(el, emptyState(e));
  }
  if (!r.rows?.length) return replace(el, h("p", { class: "empty" }, "No object has state history in this window."));
  // The worst first; a timeline is asked for only once its row is in sight,
  // so that thousands of objects cost a few queries at a time.
  const rows = [...(r.rows ?? [])].sort((a, b) => (a.noData ? 101 : a.uptimePct ?? 0) - (b.noData ? 101 : b.uptimePct ?? 0));
  const body = h("tbody");
  replace(el, h("p", { class: "target" }, `target ${r.target ?? 0} % · ${rows.length} objects, the worst first`), h("table", { class: "availability" },
    h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "object"), h("th", { scope: "col" }, "uptime"), h("th", { scope: "col" }, "timeline"))), body));
  const load = async (cell: HTMLElement, id: string) => {
    try {
      const t = await call<{ intervals?: StateInterval[] }>("QueryService", "QueryObjectTimeline", { objectId: id, ...window });
      cell.appendChild(timeline((t.intervals ?? []).map((i) => ({
        from: Number(i.fromMs ?? 0), to: Number(i.toMs ?? 0), status: i.status ?? "" })), from, to));
    } catch (e) {
      cell.appendChild(explain(e));
    }
  };
  const seen = new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      seen.unobserve(e.target);
      const cell = e.target as HTMLElement;
      void load(cell, cell.dataset.object ?? "");
    }
  }, { rootMargin: "200px" });
  // The worst 200 at first: past them a long table helps nobody.
  let shown = 0;
  const more = h("p");
  const add = (n: number) => {
    for (const row of rows.slice(shown, shown + n)) {
      const cell = h("td", { class: "timeline", "data-object": row.objectId ?? "" });
      body.appendChild(h("tr", { "data-object": row.objectId ?? "" }, h("td", {}, row.objectId ?? ""),
        h("td", { class: "uptime" }, pct(row)), cell));
      seen.observe(cell);
    }
    shown = Math.min(rows.length, shown + n);
    replace(more, shown < rows.length
      ? on(h("button", { type: "button", class: "more" }, `show all ${rows.length}`), "click", () => add(rows.length)) : null);
  };
  el.appendChild(more);
  add(200);
}

async function sloReports(el: HTMLElement, window: object): Promise<void> {
  let list: { slos?: SLOInfo[] };
  try {
    list = await call("QueryService", "ListSLOs");
  } catch (e) {
    if (unimplemented(e)) throw e;
    return replace(el, explain(e));
  }
  if (!list.slos?.length) return;
  replace(el, h("h2", {}, "service-level objectives"));
  await Promise.all(list.slos.map(async (slo) => {
    const box = h("section", { class: "slo", "data-slo": slo.name ?? "" },
      h("h3", {}, slo.name ?? ""),
      h("p", { class: "slo-info" }, `${slo.selector ?? ""} · target ${slo.target ?? 0} %` +
        `${slo.period ? ` · period ${slo.period}` : ""} · ${slo.memberCount ?? 0} objects`));
    el.appendChild(box);
    try {
      const r = await call<SLOReport>("QueryService", "QuerySLOReport", { slo: slo.name, ...window });
      box.appendChild(h("p", { class: "slo-summary" },
        h("span", { class: "uptime" }, `${(r.uptimePct ?? 0).toFixed(3)} %`),
        ` · budget used ${seconds(r.budgetConsumedSeconds)} of ${seconds(r.budgetSeconds)}` +
        ` · counted ${seconds(r.periodSeconds)}`));
      box.appendChild(h("table", { class: "slo-rows" }, h("tbody", {}, ...(r.rows ?? []).map((m) =>
        h("tr", { "data-object": m.row?.objectId ?? "" }, h("td", {}, m.row?.objectId ?? ""),
          h("td", { class: "uptime" }, pct(m.row)),
          h("td", { class: "budget" }, `${seconds(m.budgetConsumedSeconds)} of ${seconds(m.budgetSeconds)}`))))));
    } catch (e) {
      box.appendChild(explain(e));
    }
  }));
}

// --- history ---

export function historyView(): View {
  return simple("history", async (el) => {
    const r = await call<{ entries?: HistoryEntry[] }>("QueryService", "ListHistory", { limit: 300, activities: true });
    replace(el, h("h1", {}, "history"), historyTable(r.entries ?? [], true));
  }, true);
}

// --- downtimes and comments ---

interface DowntimeEntry { host?: string; service?: string; kind?: string; downtime?: Downtime; active?: boolean }

const downtimeKind = (d: Downtime) => d.recurring ? `recurring "${d.recurring.name ?? ""}"` : d.flexible
  ? `flexible ${durationText(d.flexible.duration)}` : d.triggered ? `triggered by ${d.triggered.triggeredBy ?? ""}` : "fixed";

// Downtimes scheduled together (one act on many objects) are one row.
export function downtimesView(allowed: () => boolean): View {
  let etag = "";
  let target: HTMLElement | null = null;
  const draw = async () => {
    let entries: DowntimeEntry[];
    try {
      const r = await call<{ downtimes?: DowntimeEntry[]; etag?: string; notModified?: boolean }>("QueryService", "ListDowntimes", { etag });
      if (r.notModified) return;
      etag = r.etag ?? "";
      entries = r.downtimes ?? [];
    } catch (e) {
      if (!unimplemented(e)) throw e;
      // An aggregator: the downtimes of the status rows.
      const rows = await call<{ objects?: ObjectStatus[] }>("QueryService", "ListStatus");
      entries = (rows.objects ?? []).flatMap((o) => (o.downtimes ?? []).map((d) => ({ host: o.host, service: o.service, kind: o.kind, downtime: d, realm: o.realm })));
    }
    const groups = new Map<string, DowntimeEntry[]>();
    for (const e of entries) {
      const d = e.downtime ?? {};
      const key = JSON.stringify([d.start, d.end, d.author, d.comment, downtimeKind(d)]);
      groups.set(key, [...(groups.get(key) ?? []), e]);
    }
    const el = target!;
    replace(el, h("h1", {}, "downtimes"), groups.size ? h("table", { class: "downtimes" },
      h("thead", {}, h("tr", {}, ...["start", "end", "type", "author", "comment", "objects", ""].map((t) => h("th", { scope: "col" }, t)))),
      h("tbody", {}, ...[...groups.values()].map((list) => {
        const d = list[0].downtime ?? {};
        const names = list.map((e) => ({ host: e.host, service: e.service, realm: (e as { realm?: string }).realm }));
        const active = list.some((e) => e.active);
        const deletable = allowed() && !d.recurring;
        return h("tr", { class: active ? "active" : "", "data-downtime": d.id ?? "" },
          h("td", {}, localTime(d.start)), h("td", {}, localTime(d.end)),
          h("td", {}, downtimeKind(d), active ? h("span", { class: "badge active" }, " in effect") : null),
          h("td", {}, d.author ?? ""), h("td", {}, d.comment ?? ""),
          h("td", { class: "covered" }, `${names.length}: `, ...names.slice(0, 8).flatMap((n, i) => [i ? ", " : "", h("a", { href: objectHref(n) }, objectName(n))]),
            names.length > 8 ? ` and ${names.length - 8} more` : ""),
          h("td", {}, deletable ? on(h("button", { type: "button", class: "delete-downtime" }, "delete"), "click", () =>
            confirmPlain(`delete downtime`, `Ends this downtime of ${names.length === 1 ? objectName(names[0]) : `${names.length} objects`} now: their notifications resume.`,
              "delete", async () => { for (const e of list) await sendCommand("DeleteDowntime", e as ObjectStatus, { downtimeId: e.downtime?.id }); })) : d.recurring ? "from the configuration" : ""));
      }))) : h("p", { class: "empty" }, "No downtimes."));
  };
  return {
    title: "downtimes",
    mount(el) { target = el; replace(el, h("h1", {}, "downtimes")); void draw().catch((e) => el.appendChild(explain(e))); },
    refresh: () => draw(),
  };
}

interface CommentEntry { host?: string; service?: string; kind?: string; comment?: Comment }

export function commentsView(allowed: () => boolean): View {
  let etag = "";
  let target: HTMLElement | null = null;
  const draw = async () => {
    let entries: CommentEntry[];
    try {
      const r = await call<{ comments?: CommentEntry[]; etag?: string; notModified?: boolean }>("QueryService", "ListComments", { etag });
      if (r.notModified) return;
      etag = r.etag ?? "";
      entries = r.comments ?? [];
    } catch (e) {
      if (!unimplemented(e)) throw e;
      const rows = await call<{ objects?: ObjectStatus[] }>("QueryService", "ListStatus");
      entries = (rows.objects ?? []).flatMap((o) => (o.comments ?? []).map((c) => ({ host: o.host, service: o.service, comment: c, realm: o.realm })));
    }
    replace(target!, h("h1", {}, "comments"), entries.length ? h("table", { class: "comments" },
      h("thead", {}, h("tr", {}, ...["when", "object", "author", "comment", ""].map((t) => h("th", { scope: "col" }, t)))),
      h("tbody", {}, ...entries.map((e) => h("tr", { "data-comment": e.comment?.id ?? "" },
        h("td", {}, localTime(e.comment?.at)), h("td", {}, h("a", { href: objectHref(e) }, objectName(e))),
        h("td", {}, e.comment?.author ?? ""), h("td", { class: "text" }, e.comment?.text ?? ""),
        h("td", {}, allowed() ? on(h("button", { type: "button", class: "delete-comment" }, "delete"), "click", () =>
          confirmPlain("delete comment", `Deletes the comment of ${e.comment?.author ?? "someone"} on ${objectName(e)}.`, "delete",
            () => sendCommand("DeleteComment", e as ObjectStatus, { commentId: e.comment?.id }))) : null))))) : h("p", { class: "empty" }, "No comments."));
  };
  return {
    title: "comments",
    mount(el) { target = el; replace(el, h("h1", {}, "comments")); void draw().catch((e) => el.appendChild(explain(e))); },
    refresh: () => draw(),
  };
}

// --- contacts, groups, processes ---

interface ContactInfo { id?: string; kind?: string; labels?: Record<string, string> }

// Each contact with its host and service notifications, which an
// operator turns off and on for the contact as a whole.
export function contactsView(allowed: () => boolean): View {
  return simple("contacts", async (el) => {
    const r = await call<{ contacts?: ContactInfo[] }>("QueryService", "ListContacts");
    const program = await call<{ program?: ProgramStatus }>("QueryService", "GetProgramStatus").then((x) => x.program).catch(() => undefined);
    const cell = (c: ContactInfo, kind: "OBJECT_KIND_HOST" | "OBJECT_KIND_SERVICE") => {
      const off = (kind === "OBJECT_KIND_HOST" ? program?.hostNotificationsOff : program?.serviceNotificationsOff) ?? [];
      const on_ = !off.includes(c.id ?? "");
      const what = kind === "OBJECT_KIND_HOST" ? "host" : "service";
      return h("td", { class: program ? (on_ ? "on" : "off") : "" }, program ? (on_ ? "on" : "off") : "", " ",
        program && allowed() ? on(h("button", { type: "button", class: `toggle-${what}` }, `turn ${on_ ? "off" : "on"}`), "click", () =>
          confirmPlain(`${what} notifications of ${c.id ?? ""}`, on_
            ? `Turns ${what} notifications off for ${c.id ?? ""}: no ${what} notification goes to this contact until they are turned on again.`
            : `Turns ${what} notifications back on for ${c.id ?? ""}.`, `turn ${on_ ? "off" : "on"}`,
          () => sendCommand("SetContactNotifications", null, { contact: c.id, kind, enabled: !on_ }))) : null);
    };
    replace(el, h("h1", {}, "contacts"), h("table", { class: "contacts" },
      h("thead", {}, h("tr", {}, ...["contact", "reached by", "host notifications", "service notifications", "labels"].map((t) => h("th", { scope: "col" }, t)))),
      h("tbody", {}, ...(r.contacts ?? []).map((c) =>
        h("tr", { "data-contact": c.id ?? "" }, h("td", {}, c.id ?? ""), h("td", {}, c.kind ?? ""),
          cell(c, "OBJECT_KIND_HOST"), cell(c, "OBJECT_KIND_SERVICE"),
          h("td", {}, Object.keys(c.labels ?? {}).sort().map((k) => `${k}=${c.labels![k]}`).join(" ")))))));
  }, true);
}

interface ViewInfo { name?: string; selector?: string; description?: string; memberCount?: number }

// Each group with its members' states, the worst first.
export function groupsView(): View {
  return simple("groups", async (el) => {
    const r = await call<{ views?: ViewInfo[] }>("QueryService", "ListViews");
    const list = h("div", { class: "groups" });
    replace(el, h("h1", {}, "groups"), list);
    for (const v of r.views ?? []) {
      const members = h("ul", { class: "members" });
      const summary = h("p", { class: "summary" });
      list.appendChild(h("section", { class: "group", "data-view": v.name ?? "" },
        h("h2", {}, h("a", { href: `#/objects?sel=${encodeURIComponent(v.selector ?? "")}` }, v.name ?? "")),
        h("p", {}, `${v.selector ?? ""} · ${v.memberCount ?? 0} objects${v.description ? " · " + v.description : ""}`),
        summary, members));
      try {
        const s = await source.status({ filter: { selector: v.selector ?? "" }, sort: "severity", reverse: false, offset: 0, limit: 100 });
        const counts = new Map<string, number>();
        for (const o of s.objects ?? []) counts.set(stateOf(o), (counts.get(stateOf(o)) ?? 0) + 1);
        replace(summary, ...[...counts].map(([st, n]) => h("span", { class: `badge s-${st}` }, `${n} ${st}`)));
        replace(members, ...(s.objects ?? []).map((x) => h("li", { "data-object": objectName(x) },
          h("span", { class: `badge s-${stateOf(x)}` }, stateLabel(stateOf(x))), " ", h("a", { href: objectHref(x) }, objectName(x)))),
          (s.total ?? 0) > (s.objects?.length ?? 0) ? h("li", {}, h("a", { href: `#/objects?sel=${encodeURIComponent(v.selector ?? "")}` }, `all ${s.total}`)) : null);
      } catch (e) {
        members.appendChild(h("li", {}, explain(e)));
      }
    }
    if (!r.views?.length) list.appendChild(h("p", { class: "empty" }, "No groups are configured (views)."));
  }, true);
}

interface ProcessInfo { name?: string; impact?: number; status?: string; output?: string; since?: string }
interface TraceNode { op?: string; refHost?: string; refService?: string; need?: number; warn?: number; status?: string; children?: TraceNode[] }

const statusWord = (s?: string) => (s ?? "STATUS_PENDING").replace(/^STATUS_/, "");

function traceTree(n: TraceNode): HTMLElement {
  const ref = n.refHost ? (n.refService ? `${n.refHost}/${n.refService}` : n.refHost) : "";
  const label = `${n.op ?? ""}${n.need ? ` need ${n.need}` : ""}${n.warn ? ` warn ${n.warn}` : ""} ${ref}`.trim();
  return h("li", {}, h("span", { class: `status s-${statusWord(n.status).toLowerCase()}` }, statusWord(n.status)), " ", label,
    n.children?.length ? h("ul", {}, ...n.children.map(traceTree)) : null);
}

export function processesView(query: URLSearchParams): View {
  return simple("processes", async (el) => {
    const r = await call<{ processes?: ProcessInfo[] }>("QueryService", "ListProcesses");
    const parts: (HTMLElement | null)[] = [h("h1", {}, "processes"), h("table", { class: "processes" },
      h("thead", {}, h("tr", {}, ...["process", "status", "impact", "output"].map((t) => h("th", { scope: "col" }, t)))),
      h("tbody", {}, ...(r.processes ?? []).map((p) =>
        h("tr", {}, h("td", {}, h("a", { href: `#/processes?name=${encodeURIComponent(p.name ?? "")}` }, p.name ?? "")),
          h("td", { class: `status s-${statusWord(p.status).toLowerCase()}` }, statusWord(p.status)),
          h("td", {}, String(p.impact ?? 0)), h("td", { class: "output" }, p.output ?? "")))))];
    const name = query.get("name");
    if (name) {
      try {
        const t = await call<{ root?: TraceNode }>("QueryService", "GetProcessTrace", { name });
        parts.push(h("h2", {}, name));
        if (t.root) parts.push(h("ul", { class: "trace" }, traceTree(t.root)));
      } catch (e) {
        parts.push(explain(e));
      }
    }
    replace(el, ...parts);
  }, true);
}

// --- the program-wide switches ---

export function programView(allowed: () => boolean, version: () => string): View {
  let target: HTMLElement | null = null;
  const draw = async () => {
    const r = await call<{ program?: ProgramStatus }>("QueryService", "GetProgramStatus");
    const p = r.program ?? {};
    const rows: [string, string, boolean, (on: boolean) => [string, object]][] = [
      ["notifications", "notifications", !!p.notificationsEnabled, (on) => ["SetProgramNotifications", { enabled: on }]],
      ["host-checks", "host checks", !!p.hostChecksEnabled, (on) => ["SetProgramToggle", { toggle: "PROGRAM_TOGGLE_EXECUTE_HOST_CHECKS", enabled: on }]],
      ["service-checks", "service checks", !!p.serviceChecksEnabled, (on) => ["SetProgramToggle", { toggle: "PROGRAM_TOGGLE_EXECUTE_SERVICE_CHECKS", enabled: on }]],
      ["flap-detection", "flap detection", !!p.flapDetectionEnabled, (on) => ["SetProgramToggle", { toggle: "PROGRAM_TOGGLE_FLAP_DETECTION", enabled: on }]],
      ["event-handlers", "event handlers", !!p.eventHandlersEnabled, (on) => ["SetProgramToggle", { toggle: "PROGRAM_TOGGLE_EVENT_HANDLERS", enabled: on }]],
    ];
    replace(target!, h("h1", {}, "program"), h("p", {}, `orvel ${version()}`), h("table", { class: "program" },
      h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "switch"), h("th", { scope: "col" }, "state"), h("th", { scope: "col" }, ""))),
      h("tbody", {}, ...rows.map(([key, label, enabled, calls]) => h("tr", { "data-switch": key },
        h("td", {}, label), h("td", { class: enabled ? "on" : "off" }, enabled ? "on" : "off"),
        h("td", {}, allowed() ? on(h("button", { type: "button", class: `toggle-${key}` }, `turn ${enabled ? "off" : "on"}`), "click",
          () => programAct({ key, label, enabled, calls })) : null))))));
  };
  return {
    title: "program",
    mount(el) { target = el; replace(el, h("h1", {}, "program")); void draw().catch((e) => missing(e) || el.appendChild(explain(e))); },
    refresh: () => draw(),
  };
}
