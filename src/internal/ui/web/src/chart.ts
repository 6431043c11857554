// Hand-written SVG charts: one path per series, a time axis, a value axis,
// a legend and the value under the pointer. Built with the DOM's SVG namespace, never from markup text.

const NS = "http://www.w3.org/2000/svg";

export interface Point { tsMs?: string | number; value?: number }
export interface Series { name?: string; points?: Point[]; unit?: string }

function svg(tag: string, attrs: Record<string, string | number>): SVGElement {
  const el = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// Round steps for an axis: 1, 2 or 5 times a power of ten, about n of them.
function ticks(lo: number, hi: number, n: number): number[] {
  if (!(hi > lo)) return [lo];
  const raw = (hi - lo) / n;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 5, 10].map((m) => m * p).find((s) => s >= raw) ?? raw;
  const out: number[] = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push(Number(v.toPrecision(12)));
  return out;
}

const TIME_STEPS = [60e3, 300e3, 900e3, 1800e3, 3600e3, 3 * 3600e3, 6 * 3600e3, 12 * 3600e3, 86400e3, 2 * 86400e3, 7 * 86400e3];

// Time ticks on whole minutes, hours or days of the browser's zone.
function timeTicks(lo: number, hi: number, n: number): number[] {
  const step = TIME_STEPS.find((s) => (hi - lo) / s <= n) ?? TIME_STEPS[TIME_STEPS.length - 1];
  const offset = new Date(lo).getTimezoneOffset() * 60e3;
  const out: number[] = [];
  for (let v = Math.ceil((lo - offset) / step) * step + offset; v <= hi; v += step) out.push(v);
  return out;
}

function timeLabel(t: number, spanMs: number): string {
  const d = new Date(t);
  const p = (x: number) => String(x).padStart(2, "0");
  const hm = `${p(d.getHours())}:${p(d.getMinutes())}`;
  return spanMs > 86400e3 ? `${p(d.getMonth() + 1)}-${p(d.getDate())}${d.getHours() || d.getMinutes() ? " " + hm : ""}` : hm;
}

// A line or area chart with a time axis, a value axis and a legend of the
// series; the value nearest the pointer is named above it.
export function chart(series: Series[], kind: "line" | "area" = "line"): HTMLElement {
  const w = 640, h = 240, left = 52, right = 12, top = 20, bottom = 28;
  const root = svg("svg", { viewBox: `0 0 ${w} ${h}`, class: "chart", role: "img" });
  const pts = series.flatMap((s) => s.points ?? []);
  const xs = pts.map((p) => Number(p.tsMs ?? 0));
  const ys = pts.map((p) => p.value ?? 0);
  const x0 = Math.min(...xs, Infinity), x1 = Math.max(...xs, -Infinity);
  const yt = ticks(Math.min(0, ...ys), Math.max(1e-9, ...ys), 4);
  const y0 = Math.min(yt[0], 0, ...ys), y1 = Math.max(yt[yt.length - 1], ...ys);
  const sx = (x: number) => left + (x1 > x0 ? (x - x0) / (x1 - x0) : 0.5) * (w - left - right);
  const sy = (y: number) => h - bottom - ((y - y0) / (y1 - y0 || 1)) * (h - top - bottom);
  const unit = series.find((s) => s.unit)?.unit ?? "";
  root.appendChild(svg("title", {})).appendChild(document.createTextNode(
    `${series.map((s) => s.name ?? "").join(", ")}${pts.length ? ` from ${new Date(x0).toLocaleString()} to ${new Date(x1).toLocaleString()}` : ": no data"}`));
  for (const v of yt) {
    root.appendChild(svg("line", { x1: left, y1: sy(v), x2: w - right, y2: sy(v), class: "grid" }));
    const t = svg("text", { x: left - 4, y: sy(v) + 4, class: "tick", "text-anchor": "end" });
    t.appendChild(document.createTextNode(`${Number(v.toPrecision(4))}`));
    root.appendChild(t);
  }
  if (unit) {
    const u = svg("text", { x: 2, y: top - 6, class: "tick unit" });
    u.appendChild(document.createTextNode(unit));
    root.appendChild(u);
  }
  root.appendChild(svg("line", { x1: left, y1: h - bottom, x2: w - right, y2: h - bottom, class: "axis" }));
  root.appendChild(svg("line", { x1: left, y1: top, x2: left, y2: h - bottom, class: "axis" }));
  if (x1 > x0) {
    for (const t of timeTicks(x0, x1, 6)) {
      root.appendChild(svg("line", { x1: sx(t), y1: h - bottom, x2: sx(t), y2: h - bottom + 4, class: "axis" }));
      const l = svg("text", { x: sx(t), y: h - bottom + 16, class: "tick time", "text-anchor": "middle" });
      l.appendChild(document.createTextNode(timeLabel(t, x1 - x0)));
      root.appendChild(l);
    }
  }
  series.forEach((s, i) => {
    const ps = s.points ?? [];
    if (!ps.length) return;
    let d = ps.map((p, j) => `${j ? "L" : "M"}${sx(Number(p.tsMs ?? 0)).toFixed(1)},${sy(p.value ?? 0).toFixed(1)}`).join("");
    if (kind === "area") d += `L${sx(Number(ps[ps.length - 1].tsMs ?? 0)).toFixed(1)},${sy(y0)}L${sx(Number(ps[0].tsMs ?? 0)).toFixed(1)},${sy(y0)}Z`;
    const path = svg("path", { d, class: `series c${i % 6} ${kind}` });
    const title = svg("title", {});
    title.appendChild(document.createTextNode(s.name ?? ""));
    path.appendChild(title);
    root.appendChild(path);
  });
  const hover = svg("text", { x: w - right, y: top - 6, class: "hover", "text-anchor": "end" });
  root.appendChild(hover);
  root.addEventListener("mousemove", (ev) => {
    const box = root.getBoundingClientRect();
    const x = x0 + ((ev.clientX - box.left) / box.width * w - left) / (w - left - right) * (x1 - x0);
    let best: { s: Series; p: Point } | null = null;
    for (const s of series) for (const p of s.points ?? []) {
      if (!best || Math.abs(Number(p.tsMs ?? 0) - x) < Math.abs(Number(best.p.tsMs ?? 0) - x)) best = { s, p };
    }
    hover.textContent = best ? `${best.s.name ?? ""} ${best.p.value ?? 0}${best.s.unit ? " " + best.s.unit : ""} at ${timeLabel(Number(best.p.tsMs ?? 0), 0)}` : "";
  });
  const legend = document.createElement("ul");
  legend.className = "legend";
  series.forEach((s, i) => {
    const li = document.createElement("li");
    const swatch = document.createElement("span");
    swatch.className = `swatch c${i % 6}`;
    swatch.setAttribute("aria-hidden", "true");
    li.appendChild(swatch);
    li.appendChild(document.createTextNode(`${s.name ?? ""}${s.unit ? ` (${s.unit})` : ""}`));
    legend.appendChild(li);
  });
  const fig = document.createElement("figure");
  fig.className = "chart";
  fig.appendChild(root);
  if (!pts.length) {
    const p = document.createElement("p");
    p.className = "empty";
    p.textContent = "no data in this range";
    fig.appendChild(p);
  }
  fig.appendChild(legend);
  return fig;
}

export interface Span { from: number; to: number; status: string }

// A state timeline: one bar per span over the window, coloured by status,
// with the span's status and bounds in its title.
export function timeline(spans: Span[], from: number, to: number): SVGElement {
  const w = 480, h = 16;
  const root = svg("svg", { viewBox: `0 0 ${w} ${h}`, class: "timeline", role: "img", preserveAspectRatio: "none" });
  const x = (t: number) => Math.min(w, Math.max(0, ((t - from) / Math.max(1, to - from)) * w));
  for (const s of spans) {
    const x0 = x(s.from), x1 = x(s.to);
    if (x1 <= x0) continue;
    const status = s.status.toLowerCase().replace(/[^a-z]/g, "");
    const rect = svg("rect", { x: x0.toFixed(2), y: 0, width: (x1 - x0).toFixed(2), height: h,
      class: `span s-${status}`, "data-status": s.status });
    const title = svg("title", {});
    title.appendChild(document.createTextNode(
      `${s.status} ${new Date(s.from).toLocaleString()} – ${new Date(s.to).toLocaleString()}`));
    rect.appendChild(title);
    root.appendChild(rect);
  }
  return root;
}
