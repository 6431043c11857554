// A stand-in for orvel's listener, for the console's browser tests and
// bench: the committed dist with the console's headers, and the API
// procedures the console calls, answered in Connect JSON.
import { createServer } from "node:http";
import { readFileSync, statSync } from "node:fs";
import { extname, join, normalize } from "node:path";

const CSP = "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".woff2": "font/woff2", ".txt": "text/plain; charset=utf-8" };
const USERS = { admin: { password: "admin-pw", role: "ROLE_ADMIN" }, viewer: { password: "viewer-pw" } };

export function defaultObjects() {
  return [
    { host: "web1", status: "STATUS_OK", stateType: "STATE_TYPE_HARD", reachable: true, output: "PING OK", kind: "OBJECT_KIND_HOST" },
    { host: "web1", service: "http", status: "STATUS_CRITICAL", stateType: "STATE_TYPE_HARD", reachable: true,
      output: "<img src=x onerror=alert(1)>", kind: "OBJECT_KIND_SERVICE" },
    { realm: "eu", host: "edge1", service: "ping", status: "STATUS_CRITICAL", stateType: "STATE_TYPE_HARD",
      reachable: true, output: "PING CRITICAL", kind: "OBJECT_KIND_SERVICE" },
    // Zero values left out, as proto3 JSON does: PENDING and SOFT.
    { host: "web1", service: "disk", reachable: true, kind: "OBJECT_KIND_SERVICE" },
  ];
}

// Labels by object text, as ListObjects answers them.
const LABELS = { "web1": { env: "prod" }, "web1/http": { env: "prod", team: "web" }, "web1/disk": { team: "storage" } };

// Starts on 127.0.0.1 with a free port; resolves to { url, close, calls, state }
// (state: objects, realms, availability, which a test may change).
// An aggregator stub answers only what the aggregator serves.
export function start(dist, { objects = defaultObjects(), auth = true, aggregator = false, realms = [] } = {}) {
  const calls = [];
  const state = { objects, realms };
  const who = (req) => {
    const m = /orvel_session=(\w+)/.exec(req.headers.cookie ?? "");
    return m && USERS[m[1]] ? { subject: m[1], role: USERS[m[1]].role } : null;
  };
  const fail = (res, code, message, details = []) => {
    res.writeHead({ unauthenticated: 401, unimplemented: 501, not_found: 404, permission_denied: 403, unavailable: 503 }[code] ?? 400,
      { "Content-Type": "application/json" });
    res.end(JSON.stringify({ code, message, details }));
  };
  const api = (req, res, path, body) => {
    const [service, method] = path.slice(1).split("/");
    calls.push(`${service}/${method}`);
    const ok = (v) => { res.writeHead(200, { "Content-Type": "application/json" }); res.end(JSON.stringify(v)); };
    const user = who(req);
    if (service === "orvel.v1.AuthService") {
      if (method === "Login") {
        const u = USERS[body.user];
        if (!u || u.password !== body.password) return fail(res, "unauthenticated", "bad user or password");
        res.setHeader("Set-Cookie", `orvel_session=${body.user}; Path=/; HttpOnly; SameSite=Strict`);
        return ok({ subject: body.user, role: u.role });
      }
      if (method === "Logout") { res.setHeader("Set-Cookie", "orvel_session=; Path=/; Max-Age=0"); return ok({}); }
      if (method === "WhoAmI") return user ? ok(user) : fail(res, "unauthenticated", "no session");
    }
    // Identity mode: every query needs a signed-in viewer.
    if (auth && !user) return fail(res, "unauthenticated", "sign in first");
    const q = (m) => service === "orvel.v1.QueryService" && method === m;
    if (q("GetServerInfo")) return ok({ version: "test", authEnabled: auth });
    if (q("ListStatus")) {
      const [k, v] = (body.selector ?? "").split("=");
      const objects = k ? state.objects.filter((o) => LABELS[o.service ? `${o.host}/${o.service}` : o.host]?.[k] === v) : state.objects;
      return ok({ objects, realms: state.realms });
    }
    if (q("ListObjects")) {
      const [k, v] = (body.selector ?? "").split("=");
      const objects = state.objects.map((o) => ({ realm: o.realm, host: o.host, service: o.service, kind: o.kind,
        labels: LABELS[o.service ? `${o.host}/${o.service}` : o.host] }));
      return ok({ objects: k ? objects.filter((o) => o.labels?.[k] === v) : objects });
    }
    if (aggregator && service === "orvel.v1.QueryService") return fail(res, "unimplemented", `${service}.${method} is not implemented`);
    if (q("ListSinks")) return ok({ sinks: [{ name: "history", type: "clickhouse", input: "events" }] });
    if (q("ListViews")) return ok({ views: [{ name: "production", selector: "env=prod", memberCount: 2 }] });
    if (q("ListPanels")) return ok({ panels: [{ name: "load", type: "line", range: "1h" }] });
    if (q("QueryPanel")) return ok({ series: [
      { name: "web1", points: [{ tsMs: "1000", value: 1 }, { tsMs: "2000", value: 3 }] },
      { name: "web2", points: [{ tsMs: "1000", value: 2 }, { tsMs: "2000", value: 0.5 }] }] });
    if (q("ListProcesses")) return ok({ processes: [{ name: "shop", impact: 2, status: "STATUS_WARNING", output: "1 of 2 down" }] });
    if (q("GetProcessTrace")) return ok({ info: { name: body.name }, root: { op: "and", status: "STATUS_WARNING", children: [
      { op: "ref", refHost: "web1", refService: "http", status: "STATUS_CRITICAL" },
      { op: "ref", refHost: "web1" }] } });
    if (q("ListObjectMetrics")) return ok({ metrics: ["rta"] });
    if (q("QueryObjectMetric")) return ok({ series: [{ name: body.metric, unit: "ms",
      points: [{ tsMs: "1000", value: 0.4 }, { tsMs: "2000", value: 0.7 }] }] });
    if (q("ListHistory")) return ok({ entries: [{ host: "web1", service: "http", fromStatus: "STATUS_OK",
      toStatus: "STATUS_CRITICAL", fromStateType: "STATE_TYPE_HARD", toStateType: "STATE_TYPE_HARD", attempt: 1,
      at: "2026-03-01T12:00:00Z", kind: "OBJECT_KIND_SERVICE" }] });
    // state.availability: "none" as without ui.availability, "down" as with
    // a source that does not answer.
    if (q("QueryAvailability")) {
      if (state.availability === "none") return fail(res, "failed_precondition", "availability is not configured (ui.availability)");
      if (state.availability === "down") return fail(res, "unavailable", "datasource ch: dial tcp 127.0.0.1:9000: connect: connection refused");
      return ok({ target: 99, rows: [{ objectId: "web1/http", uptimePct: 99.5 }] });
    }
    if (q("QueryObjectTimeline")) {
      const from = Number(body.fromMs), to = Number(body.toMs), mid = from + (to - from) / 2;
      return ok({ intervals: [{ fromMs: String(from), toMs: String(mid), status: "OK" },
        { fromMs: String(mid), toMs: String(mid + 432000), status: "CRITICAL" },
        { fromMs: String(mid + 432000), toMs: String(to), status: "OK" }] });
    }
    if (q("ListSLOs")) return ok({ slos: [{ name: "web", selector: "team=web", target: 99, memberCount: 1 },
      { name: "storage", selector: "team=storage", target: 99.9, memberCount: 1 }] });
    if (q("QuerySLOReport")) {
      if (body.slo === "storage") return fail(res, "failed_precondition", "availability is not configured (ui.availability)");
      return ok({ slo: { name: "web", selector: "team=web", target: 99, memberCount: 1 }, uptimePct: 99.5,
        budgetSeconds: "864", budgetConsumedSeconds: "432", periodSeconds: "86400",
        rows: [{ row: { objectId: "web1/http", uptimePct: 99.5 }, budgetSeconds: "864", budgetConsumedSeconds: "432" }] });
    }
    const aggregated = service === "orvel.v1.AggregatorCommandService";
    if ((service === "orvel.v1.CommandService" || aggregated) && method === "AcknowledgeProblem") {
      if (auth && !user.role) return fail(res, "permission_denied", "operators only");
      const inner = aggregated ? body.inner : body;
      const realm = aggregated ? body.realm : undefined;
      // What the engine refuses, as it will say it.
      if (inner?.comment === "refuse") return fail(res, "failed_precondition", "web1/http is not in a problem state");
      const t = inner?.target?.object?.service;
      for (const o of state.objects) {
        if (t && o.host === t.host && o.service === t.name && o.realm === realm) { o.acked = true; o.ackAuthor = inner.author; }
      }
      return ok({});
    }
    if (service === "orvel.v1.CommandService" && method === "AddComment") {
      if (auth && !user.role) return fail(res, "permission_denied", "operators only");
      const t = body.target?.object?.service;
      const o = state.objects.find((x) => t && x.host === t.host && x.service === t.name && !x.realm);
      if (!o) return fail(res, "not_found", "no such object");
      o.comments = [...(o.comments ?? []), { id: `c${Date.now()}`, author: body.author, text: body.text, at: new Date().toISOString() }];
      return ok({ commentId: o.comments.at(-1).id });
    }
    if (service === "orvel.v1.AdminService") {
      if (method === "GetConfig") return ok({ cue: "hosts: web1: {}\n" });
      if (method === "ValidateConfig" || method === "ApplyConfig") {
        if (body.cue.includes("{{")) {
          return fail(res, "invalid_argument", "configuration is invalid", [{ type: "orvel.v1.ConfigDiagnostics", value: "",
            debug: { diagnostics: [{ message: "expected '}', found '{'", file: "orvel.cue", line: 1, column: 9 },
                                   { message: "undefined field: nope", file: "orvel.cue", line: 2, column: 1 }] } }]);
        }
        return ok({});
      }
    }
    return fail(res, "unimplemented", `${service}/${method} is not implemented`);
  };
  const server = createServer((req, res) => {
    res.setHeader("Content-Security-Policy", CSP);
    res.setHeader("X-Content-Type-Options", "nosniff");
    const url = new URL(req.url, "http://x");
    if (req.method === "POST" && url.pathname.startsWith("/orvel.v1.")) {
      let data = "";
      req.on("data", (c) => { data += c; });
      req.on("end", () => api(req, res, url.pathname, data ? JSON.parse(data) : {}));
      return;
    }
    const rel = url.pathname === "/" ? "index.html" : normalize(url.pathname).replace(/^\/+/, "");
    try {
      const file = join(dist, rel);
      if (!statSync(file).isFile()) throw new Error("not a file");
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
      res.end("404 page not found\n");
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    url: `http://127.0.0.1:${server.address().port}/`, calls, state,
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }),
  })));
}
