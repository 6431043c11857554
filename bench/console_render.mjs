// The console against a running orvel on a generated site, next to the
// console of another revision (main by default) on the same process:
//   taskset -c 4-7 node bench/console_render.mjs [--services 3000,50000] [--rounds 3]
//       [--baseline main] [--orvel build/ci/bin/orvel]
// For each size it starts orvel on the site of test/site.mjs (a tenth as
// many hosts as services, all passive, fed once), serves both consoles
// through one proxy in front of it, and measures, alternating the two
// consoles round by round in fresh browser contexts:
//   - the time from navigation to the first row of the overview, the
//     services view and an object page;
//   - the bytes the console fetches per live-update poll while nothing
//     changes (on the services view and on the overview).
// Prints the medians side by side with their ratio, and the load average.
// Goal at 3 000 services: under 1 s to the first row, under 5 KB per idle poll.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer, request } from "node:http";
import { createRequire } from "node:module";
import { createServer as netServer } from "node:net";
import { loadavg, tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { feed, siteCUE } from "../src/internal/ui/web/test/site.mjs";

const top = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : def;
};
const sizes = arg("services", "3000,50000").split(",").map(Number);
const rounds = Number(arg("rounds", "3"));
const baselineRev = arg("baseline", "main");
const orvelBin = resolve(top, arg("orvel", existsSync(join(top, "build/release/bin/orvel")) ? "build/release/bin/orvel" : "build/ci/bin/orvel"));
const require = createRequire(join(top, "build/npm/node_modules/noop.js"));
const { chromium } = require("playwright-core");
const limitMs = 120000;

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".woff2": "font/woff2", ".txt": "text/plain" };

const freePort = () => new Promise((done) => {
  const s = netServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => done(p)); });
});

// The baseline's committed dist, from git.
const work = mkdtempSync(join(tmpdir(), "console-bench-"));
const baseDist = join(work, "baseline");
execFileSync("sh", ["-c", `mkdir -p "${baseDist}" && git -C "${top}" archive "${baselineRev}" src/internal/ui/dist | tar -x -C "${baseDist}"`]);
const dists = { baseline: join(baseDist, "src/internal/ui/dist"), new: join(top, "src/internal/ui/dist") };

// Serves one console's files and hands the API to orvel: the same path for
// both consoles.
function proxy(dist, apiPort) {
  const server = createServer((req, res) => {
    const u = new URL(req.url, "http://x");
    if (u.pathname.startsWith("/orvel.v1.")) {
      const up = request({ host: "127.0.0.1", port: apiPort, path: req.url, method: req.method, headers: req.headers }, (r) => {
        res.writeHead(r.statusCode, r.headers);
        r.pipe(res);
      });
      req.pipe(up);
      return;
    }
    const rel = u.pathname === "/" ? "index.html" : normalize(u.pathname).replace(/^\/+/, "");
    const file = join(dist, rel);
    if (!existsSync(file) || !statSync(file).isFile()) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done({ url: `http://127.0.0.1:${server.address().port}/`, server })));
}

// What counts as the first row in each console.
const probes = {
  baseline: { overview: "table.status tbody tr", services: "table.status tbody tr", object: "main tr[data-object]" },
  new: { overview: "li.problem", services: "tr.row", object: ".object-page h1 .badge" },
};

// Records when the first frame that shows an element matching
// window.__probe has been painted, in milliseconds since navigation
// started: the second animation frame after the element came runs after
// that paint, so the layout of everything added with it counts.
function probeScript() {
  let seen = false;
  const look = () => {
    if (!seen && window.__probe && document.querySelector(window.__probe)) {
      seen = true;
      requestAnimationFrame(() => requestAnimationFrame(() => { window.__first = performance.now(); }));
    }
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true });
}

async function firstRow(browser, base, which, view, hash) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await ctx.addInitScript(probeScript);
  await ctx.addInitScript((sel) => { window.__probe = sel; }, probes[which][view]);
  const p = await ctx.newPage();
  try {
    await p.goto(base + hash);
    await p.waitForFunction(() => window.__first !== undefined, null, { timeout: limitMs, polling: 50 });
    return await p.evaluate(() => window.__first);
  } catch {
    return Infinity;
  } finally {
    await ctx.close();
  }
}

// The bytes of the API answers of the polls between 6 and 17 s after the
// view settled, per poll (a poll every 5 s: two of them): the bodies, and
// what crossed the wire (the server compresses).
async function idleBytes(browser, base, hash, view, which) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await ctx.addInitScript(probeScript);
  await ctx.addInitScript((sel) => { window.__probe = sel; }, probes[which][view]);
  const p = await ctx.newPage();
  try {
    await p.goto(base + hash);
    await p.waitForFunction(() => window.__first !== undefined, null, { timeout: limitMs, polling: 100 });
    await p.waitForTimeout(6000);
    let body = 0, wire = 0;
    const cdp = await ctx.newCDPSession(p);
    await cdp.send("Network.enable");
    const api = new Set();
    cdp.on("Network.requestWillBeSent", (e) => { if (e.request.url.includes("/orvel.v1.")) api.add(e.requestId); });
    cdp.on("Network.dataReceived", (e) => { if (api.has(e.requestId)) body += e.dataLength; });
    cdp.on("Network.loadingFinished", (e) => { if (api.has(e.requestId)) wire += e.encodedDataLength; });
    const t0 = Date.now();
    await p.waitForTimeout(10500);
    const polls = Math.max(1, Math.round((Date.now() - t0) / 5000));
    return [body / polls, wire / polls];
  } catch {
    return [Infinity, Infinity];
  } finally {
    await ctx.close();
  }
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const fmt = (v, unit) => !Number.isFinite(v) ? `>${limitMs / 1000} s` : unit === "ms" ? `${v.toFixed(0)} ms`
  : v < 1024 ? `${v.toFixed(0)} B` : `${(v / 1024).toFixed(1)} KB`;

console.log(`orvel ${orvelBin}; baseline ${baselineRev}; load average ${loadavg().map((x) => x.toFixed(2)).join(" ")}`);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox"] });
const report = [];
for (const services of sizes) {
  const hosts = Math.max(3, Math.round(services / 10));
  const dir = mkdtempSync(join(work, "site-"));
  writeFileSync(join(dir, "orvel.cue"), `package orvel\n\ntimezone: "UTC"\n${siteCUE(hosts)}`);
  const port = await freePort();
  const orvel = spawn(orvelBin, ["-config", join(dir, "orvel.cue"), "-listen", `127.0.0.1:${port}`, "-eventlog", "memory",
    "-log-format", "json"], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  orvel.stderr.on("data", (d) => { err = (err + d).slice(-4000); });
  const apiURL = `http://127.0.0.1:${port}/`;
  for (let i = 0; ; i++) {
    try { if ((await fetch(apiURL + "healthz")).ok) break; } catch { /* not up yet */ }
    // Loading 50 000 services takes minutes in a sanitizer build.
    if (i > 6000 || orvel.exitCode !== null) throw new Error(`orvel did not start:\n${err}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  const t = Date.now();
  await feed(apiURL, {}, hosts, 1);
  console.log(`${services} services on ${hosts} hosts: fed in ${((Date.now() - t) / 1000).toFixed(1)} s`);
  const fronts = { baseline: await proxy(dists.baseline, port), new: await proxy(dists.new, port) };
  const got = {};
  for (let r = 0; r < rounds; r++) {
    for (const which of r % 2 ? ["new", "baseline"] : ["baseline", "new"]) {
      const base = fronts[which].url;
      const add = (k, v) => { ((got[which] ??= {})[k] ??= []).push(v); };
      add("overview: first row", await firstRow(browser, base, which, "overview", "#/overview"));
      add("services: first row", await firstRow(browser, base, which, "services", "#/services"));
      add("object page: first row", await firstRow(browser, base, which, "object", "#/object/h-0021/https"));
    }
  }
  for (const which of ["baseline", "new"]) {
    const base = fronts[which].url;
    for (const [view, hash] of [["services", "#/services"], ["overview", "#/overview"]]) {
      const [body, wire] = await idleBytes(browser, base, hash, view, which);
      got[which][`${view}: bytes per idle poll (body)`] = [body];
      got[which][`${view}: bytes per idle poll (on the wire)`] = [wire];
    }
  }
  for (const k of Object.keys(got.new)) {
    const b = median(got.baseline[k]), n = median(got.new[k]);
    const unit = k.includes("bytes") ? "bytes" : "ms";
    report.push([services, k, fmt(b, unit), fmt(n, unit), Number.isFinite(b) && Number.isFinite(n) ? (n / b).toFixed(3) : "-"]);
  }
  for (const f of Object.values(fronts)) f.server.close();
  orvel.kill("SIGTERM");
  await new Promise((r) => orvel.on("exit", r));
  rmSync(dir, { recursive: true, force: true });
}
await browser.close();
rmSync(work, { recursive: true, force: true });
console.log(`\n| services | measure | ${baselineRev} | this console | ratio |\n|---|---|---|---|---|`);
for (const row of report) console.log(`| ${row.join(" | ")} |`);
console.log(`\nload average ${loadavg().map((x) => x.toFixed(2)).join(" ")}; ${rounds} rounds, medians`);
