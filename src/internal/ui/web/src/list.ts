// The lists of hosts, services and problems: filters and sort kept in the
// URL, rows paged from the server and only those in sight in the page, one
// Tab stop per row with keys for the acts, and the place in the list kept
// in the history entry so that going back returns to it.

import { call, ConnectError } from "./connect";
import { h, on, replace } from "./dom";
import { ACTS, Aim, act, follow, openAct } from "./acts";
import {
  attemptText, handledBy, isHandled, isProblem, ms, ObjectStatus, objectHref, objectName, since, span,
  stateLabel, stateOf, StatusFilter,
} from "./model";
import { ListQuery, source } from "./source";
import { View } from "./view";

const HOST_STATES = ["up", "down", "unreachable", "pending"];
const SERVICE_STATES = ["ok", "warning", "critical", "unknown", "pending"];

export interface ListKind {
  path: string;      // "/hosts" ...
  title: string;
  kind?: "OBJECT_KIND_HOST" | "OBJECT_KIND_SERVICE";
  problems?: boolean;
  sort: string;      // the default
}

export const LISTS: ListKind[] = [
  { path: "/hosts", title: "hosts", kind: "OBJECT_KIND_HOST", sort: "name" },
  { path: "/services", title: "services", kind: "OBJECT_KIND_SERVICE", sort: "name" },
  { path: "/problems", title: "problems", problems: true, sort: "severity" },
  { path: "/objects", title: "objects", sort: "name" },
];

const COLUMNS: { key: string; title: string; sort?: string; cls: string }[] = [
  { key: "name", title: "object", sort: "name", cls: "name" },
  { key: "state", title: "state", sort: "severity", cls: "status" },
  { key: "since", title: "for", sort: "duration", cls: "since" },
  { key: "attempt", title: "attempt", sort: "attempt", cls: "attempt" },
  { key: "checked", title: "checked", sort: "last_check", cls: "checked" },
  { key: "output", title: "output", sort: "output", cls: "output" },
  { key: "handled", title: "handled", cls: "handled" },
];

const rowKey = (o: ObjectStatus) => `${o.realm ?? ""}\u0000${o.host ?? ""}\u0000${o.service ?? ""}`;
const firstLine = (s?: string) => (s ?? "").split("\n", 1)[0];

export interface Commands { allowed: () => boolean; realms: () => boolean }

// Label keys and pairs for completing a selector, read once.
let labelPairs: Promise<string[]> | null = null;
function labelCompletions(): Promise<string[]> {
  labelPairs ??= call<{ objects?: { labels?: Record<string, string> }[] }>("QueryService", "ListObjects")
    .then((r) => {
      const set = new Set<string>();
      for (const o of r.objects ?? []) for (const [k, v] of Object.entries(o.labels ?? {})) { set.add(`${k}=`); set.add(`${k}=${v}`); }
      return [...set].sort();
    })
    .catch(() => { labelPairs = null; return []; });
  return labelPairs;
}
export function forgetLabels(): void { labelPairs = null; }

export function listView(kind: ListKind, query: URLSearchParams, cmds: Commands): View {
  const filter: StatusFilter = {
    kind: kind.kind, problems: kind.problems || query.get("problems") === "1",
    states: (query.get("state") ?? "").split(",").filter(Boolean),
    handling: query.get("handled") === "unhandled" ? "HANDLING_UNHANDLED" : query.get("handled") === "handled" ? "HANDLING_HANDLED" : undefined,
    selector: query.get("sel") ?? "", text: query.get("q") ?? "", behind: query.get("behind") ?? "",
  };
  const sort = query.get("sort") ?? kind.sort;
  const reverse = query.get("desc") === "1";
  const realm = query.get("realm");
  const limitPage = 200;

  // --- the filter bar ---
  const words = kind.kind === "OBJECT_KIND_HOST" ? HOST_STATES : kind.kind === "OBJECT_KIND_SERVICE" ? SERVICE_STATES
    : ["down", "unreachable", "critical", "unknown", "warning", "pending", "up", "ok"];
  const stateBoxes = words.map((w) => {
    const box = h("input", { type: "checkbox", name: "state", value: w, checked: filter.states!.includes(w) }) as HTMLInputElement;
    return { w, box, el: h("label", { class: `chip s-${w}` }, box, ` ${w}`) };
  });
  const handled = h("select", { name: "handled" },
    h("option", { value: "" }, "all"), h("option", { value: "unhandled" }, "unhandled problems"),
    h("option", { value: "handled" }, "handled problems")) as HTMLSelectElement;
  handled.value = query.get("handled") ?? "";
  const completions = h("datalist", { id: "label-completions" });
  const sel = h("input", { name: "sel", list: "label-completions", value: filter.selector, autocomplete: "off",
    placeholder: "env=prod,team!=web", spellcheck: "false", "aria-describedby": "sel-error" }) as HTMLInputElement;
  const selError = h("span", { class: "field-error", id: "sel-error" });
  const text = h("input", { name: "q", type: "search", value: filter.text, placeholder: "name or output" }) as HTMLInputElement;
  const form = h("form", { class: "filters", role: "search" },
    h("fieldset", { class: "states" }, h("legend", {}, "state"), ...stateBoxes.map((s) => s.el)),
    h("label", {}, "show ", handled),
    h("label", { class: "selector" }, "labels ", sel, completions, selError),
    h("label", { class: "text" }, "search ", text));

  // Filters go into the URL in place: typing does not add history entries.
  const apply = () => {
    const q = new URLSearchParams();
    const states = stateBoxes.filter((s) => s.box.checked).map((s) => s.w);
    if (states.length) q.set("state", states.join(","));
    if (handled.value) q.set("handled", handled.value);
    if (sel.value.trim()) q.set("sel", sel.value.trim());
    if (text.value) q.set("q", text.value);
    if (sort !== kind.sort) q.set("sort", sort);
    if (reverse) q.set("desc", "1");
    if (filter.behind) q.set("behind", filter.behind);
    if (realm !== null) q.set("realm", realm);
    const hash = `#${kind.path}${q.toString() ? "?" + q.toString() : ""}`;
    if (hash !== location.hash) history.replaceState(null, "", hash);
    filter.states = states;
    filter.handling = handled.value === "unhandled" ? "HANDLING_UNHANDLED" : handled.value === "handled" ? "HANDLING_HANDLED" : undefined;
    filter.selector = sel.value.trim();
    filter.text = text.value;
    restart();
  };
  let typing: number | undefined;
  on(form, "submit", (ev) => ev.preventDefault());
  on(form, "change", (ev) => { if (ev.target !== sel && ev.target !== text) apply(); });
  on(sel, "change", apply);
  on(text, "input", () => { clearTimeout(typing); typing = window.setTimeout(apply, 250); });
  on(sel, "focus", () => void labelCompletions());
  on(sel, "input", async () => {
    const all = await labelCompletions();
    const at = sel.value.lastIndexOf(",") + 1;
    const head = sel.value.slice(0, at), term = sel.value.slice(at).trimStart();
    replace(completions, ...all.filter((c) => c.startsWith(term)).slice(0, 50).map((c) => h("option", { value: head + c })));
  });

  // --- the table ---
  // The aggregator's realms come with its first answer, which may arrive
  // after the list is drawn: render() adds the column then.
  let realms = cmds.realms();
  const realmHead = h("th", {}, "realm");
  const headCheck = h("input", { type: "checkbox", class: "select-all", "aria-label": "select every row that the filters keep" }) as HTMLInputElement;
  const headRow = h("tr", {}, h("th", { class: "sel" }, headCheck), realms ? realmHead : null,
    ...COLUMNS.map((c) => {
      const active = c.sort === sort;
      const th = h("th", { class: c.cls, scope: "col", "aria-sort": active ? (reverse ? "descending" : "ascending") : undefined });
      if (!c.sort) { th.appendChild(document.createTextNode(c.title)); return th; }
      th.appendChild(h("a", { href: sortHref(c.sort), class: "sort" }, c.title, active ? (reverse ? " ↑" : " ↓") : ""));
      return th;
    }));
  function sortHref(by: string): string {
    const q = new URLSearchParams(location.hash.split("?", 2)[1] ?? "");
    if (by === sort) { if (reverse) q.delete("desc"); else q.set("desc", "1"); } else { q.set("sort", by); q.delete("desc"); }
    if (by === kind.sort && !q.get("desc")) q.delete("sort");
    return `#${kind.path}${q.toString() ? "?" + q.toString() : ""}`;
  }
  const top = h("tr", { class: "spacer", "aria-hidden": "true" }, h("td", { colspan: String(COLUMNS.length + 1 + (realms ? 1 : 0)) }));
  const bottom = h("tr", { class: "spacer", "aria-hidden": "true" }, h("td", { colspan: String(COLUMNS.length + 1 + (realms ? 1 : 0)) }));
  const body = h("tbody", {}, top, bottom);
  const table = h("table", { class: "status list" }, h("caption", { class: "hint" },
    "Keys on a row: ↑ ↓ move, Enter opens, Space selects, a acknowledges, d schedules a downtime, c checks now."),
    h("thead", {}, headRow), body);
  const count = h("p", { class: "count", "aria-live": "polite" });
  const bulk = h("div", { class: "bulk", hidden: true });
  const error = h("p", { class: "error" });

  // --- state ---
  let total = 0;
  let known = false;
  const rows = new Map<number, ObjectStatus>();
  const shown = new Map<string, { sig: string; tr: HTMLElement }>();
  const selected = new Map<string, ObjectStatus>();
  let all = false;
  let rowHeight = 0;
  let etag = "";
  let lastKey = "";
  let pending: number | undefined;
  let focusIndex = -1;
  let restored = false;
  const saved = (history.state ?? {}) as { scroll?: number; focus?: number };

  const q = (offset: number, limit: number): ListQuery => ({ filter, sort, reverse, offset, limit, realm });

  function windowRange(): [number, number] {
    const rh = rowHeight || 36;
    const bodyTop = top.getBoundingClientRect().top + window.scrollY;
    const first = Math.max(0, Math.floor((window.scrollY - bodyTop) / rh) - 10);
    const last = Math.min(total, Math.ceil((window.scrollY + window.innerHeight - bodyTop) / rh) + 10);
    return [first, Math.max(first, last)];
  }

  async function fetchWindow(poll: boolean): Promise<void> {
    const [first, last] = known ? windowRange() : [0, 60];
    const offset = Math.max(0, Math.floor((first - 40) / 100) * 100);
    const limit = Math.min(1000, Math.max(limitPage, Math.ceil((last + 40 - offset) / 100) * 100));
    const key = JSON.stringify(q(offset, limit));
    if (!poll && key === lastKey && known) { render(); return; }
    try {
      const r = await source.status(q(offset, limit), key === lastKey ? etag : "");
      replace(error);
      sel.removeAttribute("aria-invalid");
      replace(selError);
      if (r.notModified) return;
      lastKey = key;
      etag = r.etag ?? "";
      total = r.total ?? 0;
      known = true;
      if (poll) rows.clear();
      (r.objects ?? []).forEach((o, i) => rows.set(offset + i, o));
      render();
      follow(r.objects ?? []);
    } catch (e) {
      if (e instanceof ConnectError && e.code === "invalid_argument" && filter.selector) {
        sel.setAttribute("aria-invalid", "true");
        replace(selError, e.message);
        total = 0; known = true; rows.clear(); render();
        return;
      }
      replace(error, e instanceof Error ? e.message : String(e));
    }
  }

  function restart(): void {
    rows.clear();
    known = false;
    lastKey = "";
    etag = "";
    all = false;
    selected.clear();
    window.scrollTo(0, 0);
    void fetchWindow(true);
  }

  function rowOf(o: ObjectStatus, index: number): HTMLElement {
    const state = stateOf(o);
    const key = rowKey(o);
    const box = h("input", { type: "checkbox", tabindex: "-1", "aria-label": `select ${objectName(o)}`, checked: all || selected.has(key) }) as HTMLInputElement;
    on(box, "click", (ev) => { ev.stopPropagation(); toggleSelect(o, box.checked); });
    const checked = ms(o.lastCheck);
    const how = isHandled(o) ? handledBy(o) : "";
    const ackable = cmds.allowed() && act("ack").applies(o) && !isHandled(o);
    const tr = h("tr", { class: `row${isProblem(o) && !isHandled(o) ? " unhandled" : ""}`, tabindex: "0",
      "data-object": objectName(o), "data-realm": o.realm, "data-index": String(index), "aria-selected": all || selected.has(key) ? "true" : "false" },
      h("td", { class: "sel" }, box),
      realms ? h("td", { class: "realm" }, o.realm ?? "") : null,
      h("td", { class: "name" }, h("a", { href: objectHref(o), tabindex: "-1" }, objectName(o))),
      h("td", { class: `status s-${state}` }, stateLabel(state)),
      h("td", { class: "since" }, since(o.lastChange)),
      h("td", { class: "attempt" }, attemptText(o)),
      h("td", { class: "checked" }, checked === null ? "never" : `${span(Date.now() - checked)} ago`),
      h("td", { class: "output", title: firstLine(o.output) }, firstLine(o.output)),
      h("td", { class: "handled" }, how, ackable
        ? on(h("button", { type: "button", class: "ack", tabindex: "-1" }, "acknowledge"), "click", (ev) => { ev.stopPropagation(); openAct(act("ack"), { objects: [o] }); })
        : null));
    return tr;
  }

  function render(): void {
    if (cmds.realms() !== realms) {
      realms = !realms;
      if (realms) headRow.insertBefore(realmHead, headRow.children[1] ?? null); else realmHead.remove();
      for (const spacer of [top, bottom]) {
        (spacer.firstChild as HTMLElement).setAttribute("colspan", String(COLUMNS.length + 1 + (realms ? 1 : 0)));
      }
      shown.clear();
    }
    if (!rowHeight) {
      const probe = body.querySelector("tr.row") as HTMLElement | null;
      if (probe) rowHeight = probe.getBoundingClientRect().height;
    }
    const rh = rowHeight || 36;
    const [first, last] = windowRange();
    top.style.height = `${first * rh}px`;
    bottom.style.height = `${Math.max(0, total - last) * rh}px`;
    const next = new Map<string, { sig: string; tr: HTMLElement }>();
    let at: ChildNode | null = top.nextSibling;
    let missing = false;
    for (let i = first; i < last; i++) {
      const o = rows.get(i);
      if (!o) { missing = true; continue; }
      const key = rowKey(o);
      const sig = JSON.stringify(o) + (all || selected.has(key)) + i;
      let entry = shown.get(key);
      if (!entry || entry.sig !== sig) entry = { sig, tr: rowOf(o, i) };
      next.set(key, entry);
      if (entry.tr === at) at = at.nextSibling;
      else body.insertBefore(entry.tr, at);
    }
    while (at && at !== bottom) {
      const n = at.nextSibling;
      if (document.activeElement === at) focusIndex = -1;
      body.removeChild(at);
      at = n;
    }
    shown.clear();
    for (const [k, v] of next) shown.set(k, v);
    const noun = kind.kind === "OBJECT_KIND_HOST" ? "hosts" : kind.kind === "OBJECT_KIND_SERVICE" ? "services" : "objects";
    replace(count, known ? `${total} ${total === 1 ? noun.replace(/s$/, "") : noun}` : "loading…");
    if (!rowHeight && body.querySelector("tr.row")) { render(); return; }
    if (missing && known) { clearTimeout(pending); pending = window.setTimeout(() => void fetchWindow(false), 60); }
    // Back in a list left before: its place, once the rows have their height.
    if (!restored && known && (rowHeight || total === 0)) {
      restored = true;
      if (saved.scroll) {
        window.scrollTo(0, saved.scroll);
        void fetchWindow(false);
      }
      if (saved.focus !== undefined && saved.focus >= 0) window.setTimeout(() => focusRow(saved.focus!), 50);
    }
    renderBulk();
  }

  function toggleSelect(o: ObjectStatus, yes: boolean): void {
    if (all && !yes) { all = false; headCheck.checked = false; }
    if (yes) selected.set(rowKey(o), o); else selected.delete(rowKey(o));
    render();
  }
  on(headCheck, "change", () => { all = headCheck.checked; selected.clear(); render(); });

  // A selection of every row the filters keep, where the filters are just
  // a label selector over one kind, is the API's selector target.
  function aim(): Aim | null {
    if (all) {
      const plain = !filter.states?.length && !filter.handling && !filter.text && !filter.behind && !filter.problems && realm === null;
      if (plain && filter.selector && kind.kind) {
        return { objects: [], selector: { selector: filter.selector, kind: kind.kind === "OBJECT_KIND_HOST" ? "KIND_HOST" : "KIND_SERVICE", count: total } };
      }
      return null;
    }
    return selected.size ? { objects: [...selected.values()] } : null;
  }

  async function everyRow(): Promise<ObjectStatus[]> {
    const out: ObjectStatus[] = [];
    for (let offset = 0; offset < total; offset += 1000) {
      const r = await source.status(q(offset, 1000));
      out.push(...(r.objects ?? []));
    }
    return out;
  }

  function renderBulk(): void {
    const n = all ? total : selected.size;
    bulk.hidden = n === 0 || !cmds.allowed();
    if (bulk.hidden) { replace(bulk); return; }
    const acts = ACTS.filter((a) => a.bulk && (all || [...selected.values()].some((o) => a.applies(o))));
    replace(bulk, h("span", {}, `${n} selected${all ? " (every row the filters keep)" : ""}: `),
      ...acts.map((a) => on(h("button", { type: "button", class: `bulk-${a.id}` }, a.label), "click", async () => {
        let target = aim();
        if (!target) target = { objects: await everyRow() };
        if (!target.selector) target = { objects: target.objects.filter((o) => a.applies(o)) };
        if (!target.selector && !target.objects.length) return;
        if (target.selector && !a.selector) target = { objects: await everyRow() };
        openAct(a, target);
      })),
      on(h("button", { type: "button", class: "clear" }, "clear selection"), "click", () => { all = false; headCheck.checked = false; selected.clear(); render(); }));
  }

  function focusRow(i: number): void {
    if (i < 0 || i >= total) return;
    focusIndex = i;
    const rh = rowHeight || 36;
    const bodyTop = top.getBoundingClientRect().top + window.scrollY;
    const y = bodyTop + i * rh;
    if (y < window.scrollY + 40 || y + rh > window.scrollY + window.innerHeight) window.scrollTo(0, Math.max(0, y - window.innerHeight / 2));
    render();
    (body.querySelector(`tr.row[data-index="${i}"]`) as HTMLElement | null)?.focus();
  }

  on(body, "keydown", (ev) => {
    const tr = (ev.target as HTMLElement).closest?.("tr.row") as HTMLElement | null;
    if (!tr) return;
    const i = Number(tr.dataset.index);
    const o = rows.get(i);
    if (!o) return;
    const keyAct = (id: string) => { const a = act(id); if (cmds.allowed() && a.applies(o)) openAct(a, { objects: [o] }); };
    switch (ev.key) {
      case "ArrowDown": ev.preventDefault(); focusRow(i + 1); break;
      case "ArrowUp": ev.preventDefault(); focusRow(i - 1); break;
      case "Home": ev.preventDefault(); focusRow(0); break;
      case "End": ev.preventDefault(); focusRow(total - 1); break;
      case "Enter": ev.preventDefault(); location.hash = objectHref(o); break;
      case " ": ev.preventDefault(); toggleSelect(o, !(all || selected.has(rowKey(o)))); focusRow(i); break;
      case "a": keyAct("ack"); break;
      case "d": keyAct("downtime"); break;
      case "c": keyAct("check"); break;
    }
  });
  on(body, "focusin", (ev) => {
    const tr = (ev.target as HTMLElement).closest?.("tr.row") as HTMLElement | null;
    if (tr) focusIndex = Number(tr.dataset.index);
  });

  let ticking = false;
  let saving: number | undefined;
  const onScroll = () => {
    if (!ticking) {
      ticking = true;
      requestAnimationFrame(() => { ticking = false; if (known) render(); });
    }
    clearTimeout(saving);
    saving = window.setTimeout(() => history.replaceState({ ...(history.state ?? {}), scroll: window.scrollY, focus: focusIndex }, ""), 150);
  };
  const onResize = () => { rowHeight = 0; render(); };

  const behindNote = filter.behind ? h("p", { class: "note" }, `What ${filter.behind}, being down, makes unreachable: the hosts below it and the services on them.`) : null;
  return {
    title: filter.behind ? `behind ${filter.behind}` : kind.title,
    mount(el: HTMLElement) {
      replace(el, h("h1", {}, filter.behind ? `behind ${filter.behind}` : kind.title), behindNote, form, count, bulk, error, table);
      window.addEventListener("scroll", onScroll, { passive: true });
      window.addEventListener("resize", onResize);
      void fetchWindow(true);
    },
    refresh: () => fetchWindow(true),
    unmount() {
      window.removeEventListener("scroll", onScroll);
      window.removeEventListener("resize", onResize);
      clearTimeout(pending);
    },
  };
}
