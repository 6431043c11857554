// History entries in words: a state change with its attempts, or the
// activity with who did it and how it went.

import { h } from "./dom";
import { HistoryEntry, localTime, objectHref, objectName } from "./model";

const hostWord = (status?: string) => {
  const s = (status ?? "STATUS_PENDING").replace(/^STATUS_/, "");
  return s === "OK" ? "UP" : s === "PENDING" ? "PENDING" : "DOWN";
};

// A history entry in words: the change with its attempts, or the activity.
export function historyWords(e: HistoryEntry): { what: string; cls: string } {
  const host = !e.service && e.kind !== "OBJECT_KIND_PROCESS";
  if (!e.event) {
    const word = (s?: string) => host ? hostWord(s) : (s ?? "STATUS_PENDING").replace(/^STATUS_/, "");
    const type = (t?: string) => (t ?? "STATE_TYPE_SOFT").replace(/^STATE_TYPE_/, "");
    const max = e.maxAttempts ? `/${e.maxAttempts}` : "";
    const to = `${word(e.toStatus)} ${type(e.toStateType)}${e.attempt ? ` ${e.attempt}${max}` : ""}`;
    return { what: `${word(e.fromStatus)} ${type(e.fromStateType)} → ${to}${e.flapping ? " (flapping)" : ""}`,
      cls: `change s-${word(e.toStatus).toLowerCase()}` };
  }
  const by = e.author ? ` by ${e.author}` : "";
  const says = e.text ? `: ${e.text}` : "";
  const via = e.contactKind ? ` (${e.contactKind})` : "";
  const window = e.start || e.end ? ` ${localTime(e.start)} – ${localTime(e.end)}` : "";
  const words: Record<string, string> = {
    notification_requested: `${(e.detail ?? "").replace(/_/g, " ")} notification${by}${says}`,
    notification_sent: `notification sent to ${e.contact ?? ""}${via}`,
    notification_failed: `notification to ${e.contact ?? ""}${via} failed${says} (${e.detail ?? ""})`,
    acknowledgement_set: `acknowledged${by}${e.detail === "sticky" ? " (sticky)" : ""}${says}`,
    acknowledgement_cleared: `acknowledgement removed${by}`,
    comment_added: `comment${by}${says}`,
    comment_deleted: "comment deleted",
    downtime_scheduled: `downtime (${e.detail ?? "fixed"})${window} scheduled${by}${says}`,
    flexible_downtime_scheduled: `downtime (${e.detail ?? "flexible"})${window} scheduled${by}${says}`,
    triggered_downtime_scheduled: `downtime (${e.detail ?? "triggered"})${window} scheduled${by}${says}`,
    downtime_started: `downtime started, until ${localTime(e.end)}`,
    downtime_cancelled: `downtime ended${by}`,
    object_notifications_set: `notifications turned ${e.detail ?? ""}${by}`,
    object_toggle_set: `${(e.detail ?? "").replace(/_/g, " ").replace(/ (on|off)$/, " turned $1")}${by}`,
    reachability_changed: `became ${e.detail ?? ""}`,
    handler_executed: `event handler ${e.detail ?? ""} ran${says}`,
  };
  return { what: words[e.event] ?? `${e.event}${by}${says}`, cls: `event ${e.event}` };
}

export function historyTable(entries: HistoryEntry[], withObject: boolean): HTMLElement {
  if (!entries.length) return h("p", { class: "empty" }, "Nothing recorded yet.");
  return h("table", { class: "history" },
    h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "when"), withObject ? h("th", { scope: "col" }, "object") : null,
      h("th", { scope: "col" }, "what"))),
    h("tbody", {}, ...entries.map((e) => {
      const w = historyWords(e);
      return h("tr", { class: w.cls },
        h("td", { class: "when" }, localTime(e.at)),
        withObject ? h("td", {}, h("a", { href: objectHref(e) }, objectName(e))) : null,
        h("td", { class: "what" }, w.what));
    })));
}

