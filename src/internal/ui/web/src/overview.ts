// The overview: the counts by kind and state, then the problems nobody
// handles, worst and oldest first, with what each down host hides folded
// under it, then the handled ones with how they are handled.

import { h, on, replace } from "./dom";
import { act, follow, openAct } from "./acts";
import {
  attemptText, handledBy, ObjectStatus, objectHref, objectName, Problem, ProblemsAnswer, ProgramStatus, since,
  StateCount, stateLabel, stateOf,
} from "./model";
import { source } from "./source";
import { View } from "./view";

export interface OverviewParts {
  allowed: () => boolean;
  realms: () => HTMLElement | null;  // the aggregator's realms
  sinks: () => HTMLElement | null;
  selector: string;
}

const firstLine = (s?: string) => (s ?? "").split("\n", 1)[0];

function tiles(kind: "hosts" | "services", counts: StateCount[]): HTMLElement {
  const path = kind === "hosts" ? "#/hosts" : "#/services";
  return h("section", { class: `counts ${kind}`, "aria-labelledby": `counts-${kind}` },
    h("h2", { id: `counts-${kind}` }, kind),
    h("ul", { class: "tiles" }, ...counts.map((c) => {
      const total = c.total ?? 0, handled = c.handled ?? 0, state = c.state ?? "";
      const problem = !["up", "ok", "pending"].includes(state);
      return h("li", { class: `tile s-${state}${problem && total - handled > 0 ? " alarm" : ""}`, "data-state": state },
        h("a", { href: `${path}?state=${state}` }, h("span", { class: "n" }, String(total)), ` ${state}`),
        problem && total ? h("span", { class: "split" },
          h("a", { href: `${path}?state=${state}&handled=unhandled`, class: "unhandled" }, `${total - handled} unhandled`), " · ",
          h("a", { href: `${path}?state=${state}&handled=handled`, class: "handled" }, `${handled} handled`)) : null);
    })));
}

function programNote(p: ProgramStatus | undefined): HTMLElement | null {
  if (!p) return null;
  const off = [
    !p.notificationsEnabled ? "notifications" : "", !p.hostChecksEnabled ? "host checks" : "",
    !p.serviceChecksEnabled ? "service checks" : "", !p.eventHandlersEnabled ? "event handlers" : "",
    !p.flapDetectionEnabled ? "flap detection" : "",
  ].filter(Boolean);
  if (!off.length) return null;
  return h("p", { class: "program-off", role: "status" }, `Turned off for the whole program: ${off.join(", ")}. `,
    h("a", { href: "#/program" }, "program switches"));
}

export function overviewView(parts: OverviewParts): View {
  const el = h("div", { class: "overview" });
  const note = h("div");
  const counts = h("div", { class: "count-groups" });
  const unhandled = h("section", { class: "problems unhandled", "aria-labelledby": "unhandled-title" });
  const handled = h("section", { class: "problems handled", "aria-labelledby": "handled-title" });
  const error = h("p", { class: "error" });
  const realms = h("div", { class: "realms" });
  const sinks = h("div", { class: "sinks" });
  const expanded = new Set<string>();
  let etag = "";

  function row(p: Problem, index: number, list: string): HTMLElement {
    const o = p.object ?? {};
    const state = stateOf(o);
    const key = `${o.realm ?? ""}\u0000${objectName(o)}`;
    const behind = (p.hostsBehind ?? 0) + (p.servicesBehind ?? 0);
    const fold = h("div", { class: "behind-list" });
    const li = h("li", { class: "problem", tabindex: "0", "data-object": objectName(o), "data-realm": o.realm, "data-index": String(index), "data-list": list },
      h("span", { class: `badge s-${state}` }, stateLabel(state)), " ",
      o.realm ? h("span", { class: "realm" }, `${o.realm}: `) : null,
      h("a", { href: objectHref(o), tabindex: "-1", class: "name" }, objectName(o)),
      h("span", { class: "since" }, ` for ${since(o.lastChange) || "a while"}`),
      o.maxAttempts ? h("span", { class: "attempt" }, ` · ${attemptText(o)}`) : null,
      behind ? h("span", { class: "behind" }, `, ${[
        p.hostsBehind ? `${p.hostsBehind} host${p.hostsBehind === 1 ? "" : "s"}` : "",
        p.servicesBehind ? `${p.servicesBehind} service${p.servicesBehind === 1 ? "" : "s"}` : ""].filter(Boolean).join(" and ")} behind it`) : null,
      list === "handled" ? h("span", { class: "how" }, ` · ${handledBy(o)}`) : null,
      h("p", { class: "output" }, firstLine(o.output)),
      behind ? on(h("button", { type: "button", class: "expand", tabindex: "-1", "aria-expanded": String(expanded.has(key)) },
        expanded.has(key) ? "hide them" : "show them"), "click", () => toggle(key, o, fold)) : null,
      parts.allowed() && act("ack").applies(o)
        ? on(h("button", { type: "button", class: "ack", tabindex: "-1" }, "acknowledge"), "click", () => openAct(act("ack"), { objects: [o] }))
        : null,
      fold);
    if (expanded.has(key)) void fillBehind(o, fold);
    return li;
  }

  async function fillBehind(o: ObjectStatus, fold: HTMLElement): Promise<void> {
    try {
      const r = await source.status({ filter: { behind: o.host }, sort: "name", reverse: false, offset: 0, limit: 50,
        realm: o.realm ?? null });
      const more = (r.total ?? 0) - (r.objects?.length ?? 0);
      replace(fold, h("ul", {}, ...(r.objects ?? []).map((x) => h("li", {},
        h("span", { class: `badge s-${stateOf(x)}` }, stateLabel(stateOf(x))), " ",
        h("a", { href: objectHref(x), tabindex: "-1" }, objectName(x))))),
        h("a", { href: `#/objects?behind=${encodeURIComponent(o.host ?? "")}`, tabindex: "-1" }, more > 0 ? `all ${r.total}` : "as a list"));
    } catch (e) {
      replace(fold, h("p", { class: "error" }, e instanceof Error ? e.message : String(e)));
    }
  }

  function toggle(key: string, o: ObjectStatus, fold: HTMLElement): void {
    if (expanded.has(key)) { expanded.delete(key); replace(fold); } else { expanded.add(key); void fillBehind(o, fold); }
    const btn = fold.parentElement?.querySelector("button.expand");
    if (btn) { btn.setAttribute("aria-expanded", String(expanded.has(key))); btn.textContent = expanded.has(key) ? "hide them" : "show them"; }
  }

  function section(box: HTMLElement, id: string, title: string, list: Problem[], total: number, empty: string): void {
    const focused = (document.activeElement as HTMLElement | null)?.closest?.("li.problem") as HTMLElement | null;
    const keep = focused && box.contains(focused) ? focused.dataset.object : null;
    replace(box, h("h2", { id }, `${title} (${total})`),
      list.length ? h("ol", { class: "problem-list" }, ...list.map((p, i) => row(p, i, id.startsWith("un") ? "unhandled" : "handled")))
        : h("p", { class: "empty" }, empty),
      total > list.length ? h("p", {}, h("a", { href: `#/problems?handled=${id.startsWith("un") ? "unhandled" : "handled"}` }, `all ${total}`)) : null);
    if (keep) (box.querySelector(`li.problem[data-object="${CSS.escape(keep)}"]`) as HTMLElement | null)?.focus();
  }

  function show(r: ProblemsAnswer): void {
    replace(note, programNote(r.program));
    replace(counts, tiles("hosts", r.counts?.hosts ?? []), tiles("services", r.counts?.services ?? []));
    section(unhandled, "unhandled-title", "unhandled problems", r.unhandled ?? [], r.unhandledTotal ?? 0,
      "Nothing needs attention: every problem is handled.");
    section(handled, "handled-title", "handled problems", r.handled ?? [], r.handledTotal ?? 0, "No handled problems.");
    follow([...(r.unhandled ?? []), ...(r.handled ?? [])].map((p) => p.object ?? {}));
  }

  async function refresh(): Promise<void> {
    try {
      const r = await source.problems(parts.selector, etag);
      replace(error);
      replace(realms, parts.realms());
      if (r.notModified) return;
      etag = r.etag ?? "";
      show(r);
    } catch (e) {
      replace(error, e instanceof Error ? e.message : String(e));
    }
  }

  on(el, "keydown", (ev) => {
    const li = (ev.target as HTMLElement).closest?.("li.problem") as HTMLElement | null;
    if (!li || ev.target !== li) return;
    const items = Array.from(el.querySelectorAll("li.problem")) as HTMLElement[];
    const i = items.indexOf(li);
    const link = li.querySelector("a.name") as HTMLAnchorElement | null;
    const press = (cls: string) => (li.querySelector(`:scope > button.${cls}`) as HTMLButtonElement | null)?.click();
    switch (ev.key) {
      case "ArrowDown": ev.preventDefault(); items[i + 1]?.focus(); break;
      case "ArrowUp": ev.preventDefault(); items[i - 1]?.focus(); break;
      case "Enter": ev.preventDefault(); if (link) location.hash = link.getAttribute("href") ?? ""; break;
      case "ArrowRight": case "ArrowLeft": press("expand"); break;
      case "a": press("ack"); break;
    }
  });

  return {
    title: "overview",
    mount(target: HTMLElement) {
      replace(el, h("h1", {}, "overview"), note, error, counts, unhandled, handled, realms, sinks);
      replace(sinks, parts.sinks());
      replace(target, el);
      void refresh();
    },
    refresh,
  };
}
