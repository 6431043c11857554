// The operator's acts: each one a form in a dialog that says what it will
// do before anything is sent, offered only where it applies, for one object
// or many. A refusal stays on the page until the operator dismisses it.

import { call } from "./connect";
import { h, on, replace } from "./dom";
import { isHost, isProblem, localTime, ObjectDetail, ObjectStatus, objectName, stateOf } from "./model";

export interface Ctx {
  author: () => string;
  // Called after acts went through, so that the views show their effect.
  done: () => void;
}

let ctx: Ctx = { author: () => "console", done: () => undefined };
export function setContext(c: Ctx): void { ctx = c; }

// --- messages: refusals stay, confirmations fade with the next act ---

export const notices = h("div", { class: "notices", "aria-live": "polite" });

export function refuse(what: string, message: string): void {
  const box = h("div", { class: "refusal", role: "alert" },
    h("span", {}, `${what}: `, h("strong", {}, message)), " ");
  box.appendChild(on(h("button", { type: "button", class: "dismiss" }, "dismiss"), "click", () => box.remove()));
  notices.appendChild(box);
}

export function confirmDone(text: string): void {
  for (const old of Array.from(notices.querySelectorAll(".done"))) old.remove();
  notices.appendChild(h("p", { class: "done", role: "status" }, text));
}

export function clearNotices(): void { replace(notices); }

// --- sending ---

function objectTarget(o: ObjectStatus): object {
  if (o.kind === "OBJECT_KIND_PROCESS") return { process: { name: o.host } };
  if (o.service) return { service: { host: o.host, name: o.service } };
  return { host: { name: o.host } };
}

// A row that carries a realm goes through the aggregator with it.
async function send(method: string, o: ObjectStatus | null, req: object): Promise<void> {
  if (o?.realm) await call("AggregatorCommandService", method, { realm: o.realm, inner: req });
  else await call("CommandService", method, req);
}

const describeError = (e: unknown) => (e instanceof Error ? e.message : String(e));

// What the acts are aimed at: some objects, or every object a selector
// picks (of one kind), as the API's selector target does it in one call.
export interface Aim {
  objects: ObjectStatus[];
  selector?: { selector: string; kind: "KIND_HOST" | "KIND_SERVICE"; count: number };
}

const aimText = (aim: Aim) => {
  if (aim.selector) return `the ${aim.selector.count} ${aim.selector.kind === "KIND_HOST" ? "hosts" : "services"} that ${aim.selector.selector} selects`;
  if (aim.objects.length === 1) return objectName(aim.objects[0]);
  return `${aim.objects.length} objects`;
};

// One call per object in turn (or one for a selector), showing progress;
// every refusal is kept.
async function runAll(label: string, aim: Aim, build: (target: object, o: ObjectStatus | null) => [string, object][],
                      progress: HTMLElement): Promise<number> {
  let failed = 0;
  if (aim.selector) {
    for (const [method, req] of build({ selector: { selector: aim.selector.selector, kind: aim.selector.kind } }, null)) {
      try {
        await send(method, null, req);
      } catch (e) {
        failed++;
        refuse(`${label} for ${aimText(aim)}`, describeError(e));
      }
    }
    return failed;
  }
  let n = 0;
  for (const o of aim.objects) {
    for (const [method, req] of build({ object: objectTarget(o) }, o)) {
      try {
        await send(method, o, req);
      } catch (e) {
        failed++;
        refuse(`${label} for ${objectName(o)}`, describeError(e));
      }
    }
    n++;
    if (aim.objects.length > 1) replace(progress, `${n} of ${aim.objects.length} done`);
  }
  return failed;
}

// --- the acts ---

interface Field { name: string; el: HTMLElement; value: () => string | boolean }

export interface Act {
  id: string;
  label: string;            // the button's text
  // Whether it applies to the object (with its detail when known).
  applies: (o: ObjectStatus, d?: ObjectDetail) => boolean;
  fields?: (aim: Aim, d?: ObjectDetail) => Field[];
  effect: (aim: Aim, v: Record<string, string | boolean>) => string;
  // The calls for one target, with the form's values.
  calls: (target: object, v: Record<string, string | boolean>, o: ObjectStatus | null) => [string, object][];
  // Objects to add to the aim (a host's services or children), fetched when confirmed.
  expand?: (aim: Aim, v: Record<string, string | boolean>, d?: ObjectDetail) => Promise<ObjectStatus[]>;
  bulk?: boolean;           // offered for many rows at once
  selector?: boolean;       // the API takes a selector target for it
}

const text = (name: string, label: string, attrs: Record<string, string> = {}): Field => {
  const input = h("input", { name, ...attrs }) as HTMLInputElement;
  return { name, el: h("label", {}, `${label} `, input), value: () => input.value };
};
const area = (name: string, label: string): Field => {
  const input = h("textarea", { name, rows: "2" }) as HTMLTextAreaElement;
  return { name, el: h("label", {}, `${label} `, input), value: () => input.value };
};
const check = (name: string, label: string, checked: boolean): Field => {
  const input = h("input", { name, type: "checkbox", checked }) as HTMLInputElement;
  return { name, el: h("label", { class: "check" }, input, ` ${label}`), value: () => input.checked };
};
const choice = (name: string, label: string, options: [string, string][]): Field => {
  const sel = h("select", { name }, ...options.map(([v, t]) => h("option", { value: v }, t))) as HTMLSelectElement;
  return { name, el: h("label", {}, `${label} `, sel), value: () => sel.value };
};

// datetime-local text of a moment in the browser's zone.
function localInput(msecs: number): string {
  const d = new Date(msecs);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

const switchOf = (d: ObjectDetail | undefined, name: string) => d?.switches?.find((s) => s.name === name);

function toggle(id: string, name: string, what: string, api: (target: object, on: boolean) => [string, object], on: boolean): Act {
  return {
    id: `${id}-${on ? "on" : "off"}`, label: `${what} ${on ? "on" : "off"}`, bulk: true, selector: true,
    applies: (_o, d) => {
      const s = switchOf(d, name);
      if (!d) return true;
      return !!s && (name === "notifications" || !!s.configured) && !!s.enabled !== on;
    },
    effect: (aim) => on
      ? `Turns ${what} of ${aimText(aim)} back on.`
      : `Turns ${what} of ${aimText(aim)} off${name === "notifications" ? ": no notification goes out for it until they are turned on again" : name === "active_checks" ? ": its check does not run until they are turned on again" : ""}.`,
    calls: (target) => [api(target, on)],
  };
}

const objectToggle = (toggleName: string) => (target: object, enabled: boolean): [string, object] =>
  ["SetObjectToggle", { target, toggle: toggleName, enabled, author: ctx.author() }];

export const ACTS: Act[] = [
  {
    id: "ack", label: "acknowledge", bulk: true, selector: true,
    applies: (o) => isProblem(o) && !o.acked,
    fields: () => [area("comment", "comment"), check("sticky", "sticky (until it is OK, not just until it changes)", true),
      check("notify", "tell the contacts", true)],
    effect: (aim, v) => `Acknowledges the problem of ${aimText(aim)}: its problem notifications stop until it ${v.sticky ? "is OK again" : "changes state"}${v.notify ? "; the contacts are told" : ""}.`,
    calls: (target, v) => [["AcknowledgeProblem", { target, sticky: !!v.sticky, notify: !!v.notify, author: ctx.author(), comment: String(v.comment ?? "") }]],
  },
  {
    id: "unack", label: "remove acknowledgement", bulk: true, selector: true,
    applies: (o) => !!o.acked,
    effect: (aim) => `Removes the acknowledgement of ${aimText(aim)}: its problem notifications resume.`,
    calls: (target) => [["RemoveAcknowledgement", { target }]],
  },
  {
    id: "downtime", label: "schedule downtime", bulk: true, selector: true,
    applies: () => true,
    fields: (aim) => {
      const now = Date.now();
      const host = aim.objects.length > 0 && aim.objects.every(isHost) && !aim.selector;
      return [
        text("start", "from", { type: "datetime-local", value: localInput(now), required: "" }),
        text("end", "until", { type: "datetime-local", value: localInput(now + 2 * 3600e3), required: "" }),
        choice("type", "type", [["fixed", "fixed: from start to end"], ["flexible", "flexible: starts with the first problem in the window"]]),
        text("minutes", "flexible: lasts minutes", { type: "number", value: "60", min: "1" }),
        area("comment", "comment"),
        ...(host ? [check("services", "with its services", true), check("children", "with its child hosts and their services", false)] : []),
      ];
    },
    effect: (aim, v) => {
      const from = Date.parse(String(v.start)), until = Date.parse(String(v.end));
      const when = Number.isNaN(from) || Number.isNaN(until) ? "(set both times)" : `from ${localTime(from)} until ${localTime(until)}`;
      const extra = [v.services ? "its services" : "", v.children ? "its child hosts with their services" : ""].filter(Boolean).join(" and ");
      const kind = v.type === "flexible" ? `a flexible downtime of ${v.minutes} min that starts with the first problem` : "a fixed downtime";
      return `Schedules ${kind} ${when} for ${aimText(aim)}${extra ? " and " + extra : ""}: no notifications while it lasts.`;
    },
    calls: (target, v) => {
      const start = new Date(Date.parse(String(v.start))).toISOString();
      const end = new Date(Date.parse(String(v.end))).toISOString();
      const flex = v.type === "flexible" ? { flexible: { duration: `${Math.max(1, Math.floor(Number(v.minutes))) * 60}s` } } : {};
      return [["ScheduleDowntime", { target, start, end, author: ctx.author(), comment: String(v.comment ?? ""), ...flex }]];
    },
    expand: async (aim, v, d) => {
      const out: ObjectStatus[] = [];
      for (const o of aim.objects) {
        if (!isHost(o)) continue;
        const detail = d && aim.objects.length === 1 ? d : await objectDetail(o);
        if (v.services) out.push(...(detail?.services ?? []));
        if (v.children) out.push(...await descendants(detail, !!v.services));
      }
      return out;
    },
  },
  {
    id: "check", label: "check now", bulk: true, selector: true,
    applies: (_o, d) => !d || !!switchOf(d, "active_checks")?.configured,
    effect: (aim) => `Runs the check of ${aimText(aim)} now, out of its schedule.`,
    calls: (target) => [["ScheduleCheck", { target, at: new Date().toISOString() }]],
  },
  {
    id: "result", label: "submit result",
    applies: (o) => o.kind !== "OBJECT_KIND_PROCESS",
    fields: (aim) => {
      const host = aim.objects.every(isHost);
      return [
        choice("status", "result", host
          ? [["STATUS_OK", "UP"], ["STATUS_CRITICAL", "DOWN"]]
          : [["STATUS_OK", "OK"], ["STATUS_WARNING", "WARNING"], ["STATUS_CRITICAL", "CRITICAL"], ["STATUS_UNKNOWN", "UNKNOWN"]]),
        text("output", "output"), text("perfdata", "performance data"),
      ];
    },
    effect: (aim, v) => `Submits a ${String(v.status).replace("STATUS_", "")} result for ${aimText(aim)} as if its check had run now; it counts as one attempt.`,
    calls: (target, v) => [["ProcessCheckResult", { object: (target as { object: object }).object, status: v.status, output: String(v.output ?? ""), perfdata: String(v.perfdata ?? "") }]],
  },
  {
    id: "notify", label: "send notification", bulk: true, selector: true,
    applies: () => true,
    fields: () => [area("comment", "message")],
    effect: (aim) => `Sends a custom notification about ${aimText(aim)} to its contacts now.`,
    calls: (target, v) => [["SendCustomNotification", { target, author: ctx.author(), comment: String(v.comment ?? "") }]],
  },
  {
    id: "comment", label: "add comment", bulk: true,
    applies: () => true,
    fields: () => [area("text", "comment")],
    effect: (aim) => `Adds a comment to ${aimText(aim)}, visible to everyone.`,
    calls: (target, v) => [["AddComment", { target, author: ctx.author(), text: String(v.text ?? "") }]],
  },
  toggle("notifications", "notifications", "notifications", (target, enabled) => ["SetObjectNotifications", { target, enabled, author: ctx.author() }], false),
  toggle("notifications", "notifications", "notifications", (target, enabled) => ["SetObjectNotifications", { target, enabled, author: ctx.author() }], true),
  toggle("checks", "active_checks", "active checks", objectToggle("OBJECT_TOGGLE_ACTIVE_CHECKS"), false),
  toggle("checks", "active_checks", "active checks", objectToggle("OBJECT_TOGGLE_ACTIVE_CHECKS"), true),
  toggle("flap", "flap_detection", "flap detection", objectToggle("OBJECT_TOGGLE_FLAP_DETECTION"), false),
  toggle("flap", "flap_detection", "flap detection", objectToggle("OBJECT_TOGGLE_FLAP_DETECTION"), true),
  toggle("handler", "event_handler", "event handler", objectToggle("OBJECT_TOGGLE_EVENT_HANDLER"), false),
  toggle("handler", "event_handler", "event handler", objectToggle("OBJECT_TOGGLE_EVENT_HANDLER"), true),
];

export const act = (id: string) => ACTS.find((a) => a.id === id)!;

async function objectDetail(o: ObjectStatus): Promise<ObjectDetail | undefined> {
  const r = await call<{ object?: ObjectDetail }>("QueryService", "GetObject", { host: o.host, service: o.service ?? "" });
  return r.object;
}

// The hosts below a host, with their services when asked, at most 2000.
async function descendants(d: ObjectDetail | undefined, services: boolean): Promise<ObjectStatus[]> {
  const out: ObjectStatus[] = [];
  const seen = new Set<string>();
  const queue = [...(d?.children ?? [])];
  while (queue.length && out.length < 2000) {
    const c = queue.shift()!;
    if (seen.has(c.host ?? "")) continue;
    seen.add(c.host ?? "");
    out.push(c);
    const cd = await objectDetail(c);
    if (services) out.push(...(cd?.services ?? []));
    queue.push(...(cd?.children ?? []));
  }
  return out;
}

// --- the dialog ---

let openDialog: { close: () => void; follow: (o: ObjectStatus[]) => void } | null = null;

// Tells an open dialog how its objects stand now: an act that no longer
// applies cannot be confirmed.
export function follow(objects: ObjectStatus[]): void { openDialog?.follow(objects); }

export function closeDialog(): void { openDialog?.close(); }

export function openAct(a: Act, aim: Aim, d?: ObjectDetail): void {
  closeDialog();
  const before = document.activeElement as HTMLElement | null;
  const fields = a.fields?.(aim, d) ?? [];
  const values = () => Object.fromEntries(fields.map((f) => [f.name, f.value()]));
  const effect = h("p", { class: "effect", id: "act-effect" });
  const note = h("p", { class: "note" });
  const progress = h("p", { class: "progress", "aria-live": "polite" });
  const confirm = h("button", { type: "submit", class: "confirm" }, a.label) as HTMLButtonElement;
  const cancel = h("button", { type: "button", class: "cancel" }, "cancel");
  const form = h("form", { class: "act", "aria-describedby": "act-effect" },
    h("h2", { id: "act-title" }, `${a.label}: ${aimText(aim)}`), ...fields.map((f) => f.el), effect, note, progress,
    h("div", { class: "buttons" }, confirm, cancel));
  const box = h("div", { class: "dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "act-title" }, form);
  const backdrop = h("div", { class: "backdrop" }, box);
  const show = () => replace(effect, a.effect(aim, values()));
  on(form, "input", show);
  on(form, "change", show);
  show();
  const close = () => {
    backdrop.remove();
    openDialog = null;
    before?.focus?.();
  };
  on(cancel, "click", close);
  on(backdrop, "keydown", (ev) => { if (ev.key === "Escape") close(); });
  on(backdrop, "click", (ev) => { if (ev.target === backdrop) close(); });
  on(form, "submit", async (ev) => {
    ev.preventDefault();
    confirm.disabled = true;
    const v = values();
    const targets: Aim = { objects: [...aim.objects], selector: aim.selector };
    try {
      if (a.expand) {
        replace(progress, "finding the objects…");
        const more = await a.expand(aim, v, d);
        const names = new Set(targets.objects.map(objectName));
        for (const m of more) if (!names.has(objectName(m))) { targets.objects.push({ ...m, realm: aim.objects[0]?.realm }); names.add(objectName(m)); }
      }
    } catch (e) {
      refuse(a.label, describeError(e));
    }
    const failed = await runAll(a.label, targets, (target, o) => a.calls(target, v, o), progress);
    close();
    const count = targets.selector ? targets.selector.count : targets.objects.length;
    if (failed === 0) confirmDone(`${a.label}: sent for ${count === 1 && !targets.selector ? objectName(targets.objects[0]) : `${count} objects`}`);
    ctx.done();
  });
  openDialog = {
    close,
    follow: (objects) => {
      if (aim.selector || aim.objects.length !== 1) return;
      const now = objects.find((o) => objectName(o) === objectName(aim.objects[0]) && (o.realm ?? "") === (aim.objects[0].realm ?? ""));
      if (!now) return;
      const still = a.applies(now);
      confirm.disabled = !still;
      replace(note, still ? "" : `${objectName(now)} is ${stateOf(now).toUpperCase()}${now.acked ? `, acknowledged by ${now.ackAuthor ?? "someone"}` : ""} now: this no longer applies.`);
    },
  };
  document.body.appendChild(backdrop);
  (form.querySelector("input, textarea, select, button") as HTMLElement | null)?.focus();
}

// --- the program-wide switches ---

export interface ProgramSwitch { key: string; label: string; enabled: boolean; calls: (on: boolean) => [string, object] }

export function programAct(s: ProgramSwitch): void {
  const a: Act = {
    id: `program-${s.key}`, label: `turn ${s.label} ${s.enabled ? "off" : "on"}`,
    applies: () => true,
    effect: () => s.enabled ? `Turns ${s.label} off for every object until they are turned on again.` : `Turns ${s.label} back on for every object (objects switched off one by one stay off).`,
    calls: () => [s.calls(!s.enabled)],
  };
  closeDialog();
  const effect = h("p", { class: "effect", id: "act-effect" }, a.effect({ objects: [] }, {}));
  const confirm = h("button", { type: "submit", class: "confirm" }, a.label);
  const cancel = h("button", { type: "button", class: "cancel" }, "cancel");
  const form = h("form", { class: "act" }, h("h2", { id: "act-title" }, a.label), effect, h("div", { class: "buttons" }, confirm, cancel));
  const backdrop = h("div", { class: "backdrop" }, h("div", { class: "dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "act-title" }, form));
  const close = () => { backdrop.remove(); openDialog = null; };
  on(cancel, "click", close);
  on(backdrop, "keydown", (ev) => { if (ev.key === "Escape") close(); });
  on(form, "submit", async (ev) => {
    ev.preventDefault();
    const [method, req] = s.calls(!s.enabled);
    try {
      await send(method, null, { ...req, author: ctx.author() });
      confirmDone(`${a.label}: sent`);
    } catch (e) {
      refuse(a.label, describeError(e));
    }
    close();
    ctx.done();
  });
  openDialog = { close, follow: () => undefined };
  document.body.appendChild(backdrop);
  confirm.focus();
}

// A confirmation for a plain act without a form (deleting a downtime or a comment).
export function confirmPlain(title: string, effectText: string, label: string, run: () => Promise<void>): void {
  closeDialog();
  const confirm = h("button", { type: "submit", class: "confirm" }, label);
  const cancel = h("button", { type: "button", class: "cancel" }, "cancel");
  const form = h("form", { class: "act" }, h("h2", { id: "act-title" }, title), h("p", { class: "effect" }, effectText),
    h("div", { class: "buttons" }, confirm, cancel));
  const backdrop = h("div", { class: "backdrop" }, h("div", { class: "dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "act-title" }, form));
  const close = () => { backdrop.remove(); openDialog = null; };
  on(cancel, "click", close);
  on(backdrop, "keydown", (ev) => { if (ev.key === "Escape") close(); });
  on(form, "submit", async (ev) => {
    ev.preventDefault();
    try {
      await run();
      confirmDone(`${label}: sent`);
    } catch (e) {
      refuse(title, describeError(e));
    }
    close();
    ctx.done();
  });
  openDialog = { close, follow: () => undefined };
  document.body.appendChild(backdrop);
  confirm.focus();
}

export { send as sendCommand };

// The buttons of the acts that apply to one object.
export function actButtons(o: ObjectStatus, d: ObjectDetail | undefined, ids?: string[]): HTMLElement[] {
  return ACTS.filter((a) => (!ids || ids.includes(a.id)) && a.applies(o, d)).map((a) =>
    on(h("button", { type: "button", class: `act-${a.id}`, "data-act": a.id }, a.label), "click", () => openAct(a, { objects: [o] }, d)));
}
