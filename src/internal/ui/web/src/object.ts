// One object's page: everything the engine knows of it, the acts that
// apply to it now, its neighbours, downtimes, comments, metrics and its
// whole history. The page follows the object as it changes; what the
// operator types in an open act stays.

import { call } from "./connect";
import { h, on, replace } from "./dom";
import { actButtons, confirmPlain, follow, sendCommand } from "./acts";
import { chart, Series } from "./chart";
import {
  attemptText, durationMs, durationText, handledBy, HistoryEntry, isHandled, isHost, localTime, ms, ObjectDetail, ObjectStatus,
  objectHref, objectName, since, span, stateLabel, stateOf,
} from "./model";
import { source } from "./source";
import { View } from "./view";
import { explain, unimplemented } from "./errors";
import { historyTable } from "./history";

const SWITCH_WORDS: Record<string, string> = {
  notifications: "notifications", active_checks: "active checks", flap_detection: "flap detection", event_handler: "event handler",
};

function facts(d: ObjectDetail): HTMLElement {
  const o = d.status ?? {};
  const rows: [string, string | HTMLElement][] = [];
  const add = (k: string, v: string | HTMLElement | undefined | null) => { if (v) rows.push([k, v]); };
  add("state", `${stateLabel(stateOf(o))} ${attemptText(o)}`);
  add("since", ms(o.lastChange) === null ? "no change recorded" : `${localTime(o.lastChange)} (${since(o.lastChange)})`);
  const last = ms(o.lastCheck);
  add("last check", last === null ? "never" : `${localTime(o.lastCheck)} (${span(Date.now() - last)} ago)`);
  const next = ms(d.nextCheck);
  add("next check", next === null ? (d.checkType === "passive" ? "results come from outside" : "not scheduled") :
    next > Date.now() ? `${localTime(d.nextCheck)} (in ${span(next - Date.now())})` : `${localTime(d.nextCheck)} (due)`);
  if ((durationMs(d.executionTime) ?? 0) > 0) add("check took", durationText(d.executionTime));
  add("check", d.checkType ? `${d.checkType}: ${d.checkCommand ?? ""}` : "");
  add("intervals", d.checkInterval && d.checkType !== "passive" ? `every ${durationText(d.checkInterval)}, ${durationText(d.retryInterval)} while retrying` : "");
  add("address", d.address);
  add("check period", o.checkPeriod);
  add("notification period", o.notificationPeriod);
  add("flapping", o.flapping ? `yes (${((d.flapValue ?? 0) * 100).toFixed(0)} % changes)` : d.flapValue ? `no (${((d.flapValue ?? 0) * 100).toFixed(0)} % changes)` : "");
  const labels = Object.keys(d.labels ?? {}).sort().map((k) => `${k}=${d.labels![k]}`).join(" ");
  add("labels", labels ? h("span", { class: "labels" }, labels) : null);
  return h("dl", { class: "facts" }, ...rows.flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
}

function perfTable(d: ObjectDetail): HTMLElement | null {
  if (!d.perf?.length) return d.perfdata ? h("p", {}, h("code", {}, d.perfdata)) : null;
  return h("table", { class: "perf" },
    h("thead", {}, h("tr", {}, ...["metric", "value", "warning", "critical", "min", "max"].map((t) => h("th", { scope: "col" }, t)))),
    h("tbody", {}, ...d.perf.map((p) => {
      const st = (p.status ?? "STATUS_OK").replace(/^STATUS_/, "").toLowerCase();
      return h("tr", { "data-metric": p.label ?? "" }, h("td", {}, p.label ?? ""),
        h("td", { class: `status s-${st}` }, `${p.value ?? 0}${p.unit ?? ""}`),
        h("td", {}, p.warn ?? ""), h("td", {}, p.crit ?? ""), h("td", {}, p.min ?? ""), h("td", {}, p.max ?? ""));
    })));
}

function neighbours(title: string, list: ObjectStatus[] | undefined, cls: string): HTMLElement | null {
  if (!list?.length) return null;
  return h("section", { class: `neighbours ${cls}` }, h("h2", {}, `${title} (${list.length})`),
    h("ul", {}, ...list.map((x) => h("li", { "data-object": objectName(x) },
      h("span", { class: `badge s-${stateOf(x)}` }, stateLabel(stateOf(x))), " ",
      h("a", { href: objectHref(x) }, objectName(x)), x.output ? h("span", { class: "output" }, ` ${x.output.split("\n", 1)[0]}`) : null))));
}

export interface ObjectParts { allowed: () => boolean }

export function objectView(host: string, service: string, query: URLSearchParams, parts: ObjectParts): View {
  const realm = query.get("realm") ?? "";
  const name = service ? `${host}/${service}` : host;
  const el = h("div", { class: "object-page" });
  const head = h("div", { class: "head" });
  const acts = h("div", { class: "actions", role: "toolbar", "aria-label": `acts on ${name}` });
  const body = h("div", { class: "body" });
  const downtimes = h("section", { class: "downtimes" });
  const comments = h("section", { class: "comments" });
  const metrics = h("section", { class: "metrics" });
  const history = h("section", { class: "object-history" });
  const error = h("p", { class: "error" });
  let etag = "";

  function render(d: ObjectDetail): void {
    const o = { ...(d.status ?? {}), realm: realm || d.status?.realm };
    const state = stateOf(o);
    const crumbs = h("nav", { class: "crumbs", "aria-label": "where" },
      h("a", { href: isHost(o) ? "#/hosts" : "#/services" }, isHost(o) ? "hosts" : "services"), " › ",
      service ? h("a", { href: objectHref({ host, realm }) }, host) : host,
      service ? ` › ${service}` : "");
    const how = isHandled(o) ? handledBy(o) : "";
    replace(head, crumbs,
      h("h1", {}, h("span", { class: `badge s-${state}` }, stateLabel(state)), " ", name),
      h("p", { class: "summary" }, `${attemptText(o)}`, o.lastChange && ms(o.lastChange) !== null ? ` · for ${since(o.lastChange)}` : "",
        o.realm ? ` · realm ${o.realm}` : ""),
      how ? h("p", { class: "handled-note" }, how, o.acked && o.ackComment ? `: ${o.ackComment}` : "") : null,
      h("div", { class: "plugin-output" }, h("p", { class: "first" }, (o.output ?? "").split("\n", 1)[0]),
        (o.output ?? "").includes("\n") ? h("pre", { class: "long" }, (o.output ?? "").slice((o.output ?? "").indexOf("\n") + 1)) : null));
    replace(acts, ...(parts.allowed() ? actButtons(o, realm ? undefined : d) : []));
    acts.hidden = !parts.allowed();
    const switches = d.switches?.length ? h("section", { class: "switches" }, h("h2", {}, "switches"),
      h("table", { class: "switches" }, h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "switch"), h("th", { scope: "col" }, "this object"),
        h("th", { scope: "col" }, "whole program"))),
      h("tbody", {}, ...d.switches.map((s) => h("tr", { "data-switch": s.name ?? "" },
        h("td", {}, SWITCH_WORDS[s.name ?? ""] ?? s.name ?? ""),
        !s.configured && s.name !== "notifications" ? h("td", { class: "na" }, "not configured")
          : h("td", { class: s.enabled ? "on" : "off" }, s.enabled ? "on" : "off"),
        h("td", { class: s.programEnabled ? "on" : "off" }, s.programEnabled ? "on" : "off")))))) : null;
    replace(body,
      h("section", { class: "check" }, h("h2", {}, "check"), facts(d)),
      d.perf?.length || d.perfdata ? h("section", { class: "perfdata" }, h("h2", {}, "performance data"), perfTable(d)) : null,
      switches,
      service ? neighbours("host", d.host ? [d.host] : [], "host") : null,
      neighbours("parents", d.parents, "parents"),
      neighbours("child hosts", d.children, "children"),
      neighbours("services", d.services, "services"));
    renderDowntimes(o);
    renderComments(o);
    follow([o]);
  }

  function renderDowntimes(o: ObjectStatus): void {
    const list = o.downtimes ?? [];
    replace(downtimes, h("h2", {}, `downtimes (${list.length})`), list.length ? h("ul", { class: "downtimes" }, ...list.map((d) => {
      const kind = d.recurring ? `recurring "${d.recurring.name ?? ""}" (${d.recurring.period ?? ""})` : d.flexible ? `flexible ${durationText(d.flexible.duration)}` : d.triggered ? `triggered by ${d.triggered.triggeredBy ?? ""}` : "fixed";
      return h("li", { "data-downtime": d.id ?? "" }, `${localTime(d.start)} – ${localTime(d.end)} · ${kind} · ${d.author ?? ""}`, d.comment ? `: ${d.comment}` : "", " ",
        parts.allowed() && !d.recurring ? on(h("button", { type: "button", class: "delete-downtime" }, "delete"), "click", () =>
          confirmPlain(`delete downtime of ${name}`, `Ends the downtime ${localTime(d.start)} – ${localTime(d.end)} of ${name} now: notifications resume.`, "delete",
            () => sendCommand("DeleteDowntime", o, { downtimeId: d.id }))) : null,
        d.recurring ? h("span", { class: "note" }, " (from the configuration)") : null);
    })) : h("p", { class: "empty" }, "none"));
  }

  function renderComments(o: ObjectStatus): void {
    const list = o.comments ?? [];
    replace(comments, h("h2", {}, `comments (${list.length})`), list.length ? h("ul", { class: "comments" }, ...list.map((c) =>
      h("li", { "data-comment": c.id ?? "" }, `${localTime(c.at)} ${c.author ?? ""}: ${c.text ?? ""} `,
        parts.allowed() ? on(h("button", { type: "button", class: "delete-comment" }, "delete"), "click", () =>
          confirmPlain(`delete comment on ${name}`, `Deletes the comment of ${c.author ?? "someone"} on ${name}.`, "delete",
            () => sendCommand("DeleteComment", o, { commentId: c.id }))) : null))) : h("p", { class: "empty" }, "none"));
  }

  async function loadHistory(): Promise<void> {
    try {
      const r = await call<{ entries?: HistoryEntry[] }>("QueryService", "ListHistory", { host, service, limit: 100, activities: true });
      replace(history, h("h2", {}, "history"), historyTable(r.entries ?? [], false));
    } catch (e) {
      replace(history, h("h2", {}, "history"), unimplemented(e) ? null : explain(e));
    }
  }

  async function loadMetrics(): Promise<void> {
    const range = query.get("range") ?? (query.get("from") ? "" : "1h");
    const from = query.get("from") ?? "0", to = query.get("to") ?? "0";
    const base = objectHref({ host, service, realm });
    const charts = h("div", { class: "charts" });
    replace(metrics, h("h2", {}, "metrics"), h("nav", { class: "ranges", "aria-label": "time range" },
      ...["1h", "6h", "24h", "7d"].map((r) => h("a", { href: `${base}?range=${r}`, "aria-current": r === range ? "true" : undefined }, r))), charts);
    try {
      const m = await call<{ metrics?: string[] }>("QueryService", "ListObjectMetrics", { host, service });
      if (!m.metrics?.length) { replace(charts, h("p", { class: "empty" }, "no performance data yet")); return; }
      for (const metric of m.metrics) {
        const box = h("section", { class: "metric", "data-metric": metric }, h("h3", {}, metric));
        charts.appendChild(box);
        try {
          const r = await call<{ series?: Series[] }>("QueryService", "QueryObjectMetric", { host, service, metric, range, fromMs: from, toMs: to });
          box.appendChild(chart(r.series ?? []));
        } catch (e) {
          box.appendChild(explain(e));
        }
      }
    } catch (e) {
      if (unimplemented(e)) replace(metrics); else charts.appendChild(explain(e));
    }
  }

  async function refresh(): Promise<void> {
    try {
      const r = await source.object(host, service, realm, etag);
      replace(error);
      if (r.notModified) return;
      etag = r.etag ?? "";
      if (r.object) render(r.object);
      // The history follows the object's changes, not the clock.
      if (!realm) void loadHistory();
    } catch (e) {
      replace(error, e instanceof Error ? e.message : String(e));
    }
  }

  let metricsTimer: number | undefined;
  return {
    title: name,
    mount(target: HTMLElement) {
      replace(el, head, error, acts, body, downtimes, comments, realm ? null : metrics, realm ? null : history);
      replace(target, el);
      void refresh();
      if (!realm) {
        void loadMetrics();
        metricsTimer = window.setInterval(() => void loadMetrics(), 60000);
      }
    },
    refresh,
    unmount() { clearInterval(metricsTimer); },
  };
}
