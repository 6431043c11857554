// Drives the console served by a running orvel in headless chromium:
//   node console_process_test.mjs <url> <node_modules> [chromium] [aggregator url]
// The process runs the fixture of console_process_integration_test.cc: the
// users admin and viewer, the generated site of site.mjs (300 hosts, 3 000
// passive services, sw-01 and sw-02 down with ten hosts behind each; rack
// r11 in a configured downtime), web1/login CRITICAL with markup for
// output, the panel "load" of two series, web1/disk down 6 of the last 24
// hours and the SLO "storage" over it, the process "shop". This script feeds
// the site's results first. The aggregator has the same users and the
// realms north and south, each with edge/api CRITICAL; this script prints
// "stop realm north" when the test is to stop north.
// With ORVEL_SCREENSHOTS set it writes the screenshots kept in testdata/.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { join } from "node:path";
import { launch } from "./browser.mjs";
import { feed } from "./site.mjs";

const [url, modules, chromiumPath, aggregatorURL] = process.argv.slice(2);
const b = await launch(modules, chromiumPath);
const page = () => b.page(url);
const axePath = createRequire(join(modules, "noop.js")).resolve("axe-core/axe.min.js");

// The API as the admin, for the feed and for acting as another user.
async function session(user, password) {
  const r = await fetch(`${url}orvel.v1.AuthService/Login`, { method: "POST",
    headers: { "Content-Type": "application/json" }, body: JSON.stringify({ user, password }) });
  assert.equal(r.status, 200);
  return { Cookie: r.headers.get("set-cookie").split(";")[0] };
}
const admin = await session("admin", "admin-pw");
const api = async (service, method, body) => {
  const r = await fetch(`${url}orvel.v1.${service}/${method}`, { method: "POST",
    headers: { "Content-Type": "application/json", ...admin }, body: JSON.stringify(body) });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method}: ${r.status} ${text}`);
  return JSON.parse(text || "{}");
};
const eventually = async (what, fn, ms = 20000) => {
  const until = Date.now() + ms;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      if (Date.now() > until) throw e;
    }
    if (Date.now() > until) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
};

await feed(url, admin, 300);
await eventually("the outage settles", async () => {
  const p = await api("QueryService", "GetProblems", { limit: 3 });
  return p.unhandled?.[0]?.hostsBehind === 10 && p.unhandled?.[1]?.hostsBehind === 10 &&
    p.counts.hosts.find((c) => c.state === "unreachable")?.total === 20;
});

const signedIn = async (user = "admin", viewport) => {
  const ctx = await b.browser.newContext(viewport ? { viewport } : {});
  const p = await ctx.newPage();
  p.errors = [];
  p.on("pageerror", (e) => p.errors.push(String(e)));
  await p.goto(url);
  await b.signIn(p, user, `${user}-pw`);
  return p;
};
const rowsInPage = (p) => p.locator("tr.row").count();

try {
  await b.step("a wrong password is not authorized", async () => {
    const p = await page();
    await p.fill("form.signin input[name=user]", "admin");
    await p.fill("form.signin input[name=password]", "wrong");
    await p.click("form.signin button[type=submit]");
    await p.waitForSelector("form.signin p.error:has-text('not authorized')");
    await p.context().close();
  });

  await b.step("the overview leads to the two switches and what they hide", async () => {
    const p = await signedIn();
    const first = p.locator("section.unhandled li.problem").nth(0);
    await first.waitFor();
    const rows = await p.locator("section.unhandled li.problem").evaluateAll((ls) => ls.slice(0, 2).map((l) => l.dataset.object));
    assert.deepEqual(rows, ["sw-01", "sw-02"]);
    assert.equal(await first.locator(".badge").textContent(), "DOWN");
    assert.equal(await first.locator(".behind").textContent(), ", 10 hosts and 110 services behind it");
    assert.match(await first.locator(".since").textContent(), /^ for \d+ (s|min)/);
    // Counts by state, split into handled and unhandled.
    assert.equal(await p.locator(".counts.hosts li[data-state=down] .n").textContent(), "2");
    assert.equal(await p.locator(".counts.hosts li[data-state=unreachable] .unhandled").textContent(), "0 unhandled");
    assert.equal(await p.locator(".counts.hosts li[data-state=unreachable] .handled").textContent(), "20 handled");
    // None of what the switches hide is listed on its own.
    assert.equal(await p.locator("li.problem[data-object^='h-0001']").count(), 0);
    await first.locator("button.expand").click();
    await first.locator(".behind-list li").first().waitFor();
    assert.equal(await first.locator(".behind-list > ul > li").count(), 50);
    assert.equal(await first.locator(".behind-list > a").textContent(), "all 120");
    await p.locator("section.unhandled li.problem[data-object='web1/login']").waitFor();
    assert.equal(await p.title(), "overview – orvel");
    assert.deepEqual(p.errors, []);
    await p.context().close();
  });

  await b.step("the services list: 3 002 rows paged, sorted and filtered in the URL, and back returns to the place", async () => {
    const p = await signedIn();
    await p.goto(url + "#/services");
    await p.locator("p.count:has-text('3002 services')").waitFor();
    assert.ok(await rowsInPage(p) < 150, "only the rows in sight are in the page");
    await p.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await p.locator("tr.row[data-object='web1/login']").waitFor();
    await p.evaluate(() => window.scrollTo(0, 0));
    // Sorting by a column header and filtering go into the URL.
    await p.click("th.status a.sort");
    await p.waitForFunction(() => location.hash === "#/services?sort=severity");
    await p.locator("tr.row[data-index='0'] td.status:text-is('CRITICAL')").waitFor();
    await p.check("form.filters input[value=critical]");
    await p.selectOption("form.filters select[name=handled]", "unhandled");
    await p.waitForFunction(() => location.hash === "#/services?state=critical&handled=unhandled&sort=severity");
    const want = (await api("QueryService", "QueryStatus", { filter: { kind: "OBJECT_KIND_SERVICE", states: ["critical"], handling: "HANDLING_UNHANDLED" }, limit: 1 })).total;
    await p.locator(`p.count:has-text('${want} services')`).waitFor();
    // A label selector with completion of its keys.
    await p.fill("form.filters input[name=sel]", "tea");
    await p.locator("#label-completions option[value='team=db']").waitFor({ state: "attached" });
    await p.fill("form.filters input[name=sel]", "team=db");
    await p.press("form.filters input[name=sel]", "Enter");
    await p.waitForFunction(() => location.hash.includes("sel=team%3Ddb"));
    await p.fill("form.filters input[name=sel]", "team=");
    await p.press("form.filters input[name=sel]", "Enter");
    await p.locator("#sel-error:not(:empty)").waitFor();
    await p.fill("form.filters input[name=sel]", "");
    await p.press("form.filters input[name=sel]", "Enter");
    // Free text, then the place in a long list.
    await p.goto(url + "#/services?q=https");
    await p.locator("p.count:has-text('300 services')").waitFor();
    await p.evaluate(() => window.scrollTo(0, 2400));
    await p.locator("tr.row[data-index='80']").waitFor();
    await p.waitForFunction(() => history.state?.scroll > 2300);
    // The row in the middle of the window: opening it needs no scrolling,
    // which would move the place and the rows under the pointer.
    const index = await p.evaluate(() => document.elementFromPoint(300, window.innerHeight / 2)?.closest("tr.row")?.dataset.index);
    assert.ok(Number(index) > 50, String(index));
    const row = p.locator(`tr.row[data-index='${index}']`);
    const name = await row.getAttribute("data-object");
    await row.locator("td.name a").click();
    await p.locator("main h1").filter({ hasText: name }).waitFor();
    await p.goBack();
    await p.locator(`tr.row[data-object='${name}']`).waitFor();
    assert.equal(await p.inputValue("form.filters input[name=q]"), "https");
    assert.ok(Math.abs(await p.evaluate(() => window.scrollY) - 2400) < 60, "the place is kept");
    assert.equal(await p.title(), "services – orvel");
    assert.deepEqual(p.errors, []);
    await p.context().close();
  });

  await b.step("a row is one Tab stop, and keys move, open and act", async () => {
    const p = await signedIn();
    await p.goto(url + "#/hosts?sort=severity");
    const first = p.locator("tr.row[data-index='0']");
    await first.waitFor();
    await first.focus();
    await p.keyboard.press("Tab");
    assert.equal(await p.evaluate(() => document.activeElement.dataset.index), "1");
    await p.keyboard.press("ArrowDown");
    assert.equal(await p.evaluate(() => document.activeElement.dataset.index), "2");
    await p.keyboard.press("ArrowUp");
    await p.keyboard.press("ArrowUp");
    assert.equal(await p.evaluate(() => document.activeElement.dataset.object), "sw-01");
    await p.keyboard.press("a");
    await p.locator("div.dialog h2:has-text('acknowledge: sw-01')").waitFor();
    await p.keyboard.press("Escape");
    await p.keyboard.press("Enter");
    await p.waitForFunction(() => location.hash === "#/object/sw-01");
    // The skip link is the first stop and leads to the view.
    await p.reload();
    await p.locator("main h1:has-text('sw-01')").waitFor();
    await p.keyboard.press("Tab");
    assert.equal(await p.evaluate(() => document.activeElement.className), "skip");
    await p.keyboard.press("Enter");
    assert.equal(await p.evaluate(() => document.activeElement.id), "main");
    await p.context().close();
  });

  await b.step("an object page tells what the engine knows, with the whole history in local time", async () => {
    const p = await signedIn();
    await p.goto(url + "#/object/h-0021/https");
    await p.locator("main h1:has-text('h-0021/https')").waitFor();
    const facts = async () => Object.fromEntries(await p.locator("dl.facts").evaluate((dl) => {
      const out = [];
      for (const dt of dl.querySelectorAll("dt")) out.push([dt.textContent, dt.nextElementSibling.textContent]);
      return out;
    }));
    let f = await facts();
    assert.equal(f.state, "CRITICAL HARD 3/3");
    assert.match(f["last check"], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+ (s|min) ago\)$/);
    assert.equal(f["next check"], "results come from outside");
    assert.equal(f.check, "passive: results from outside, fresh for 48h0m0s");
    assert.equal(await p.locator(".plugin-output pre.long").textContent(), "retried 3 times");
    assert.deepEqual(await p.locator("table.perf tr[data-metric=time] td").allTextContents(), ["time", "2.4s", "0:1", "0:3", "0", ""]);
    assert.equal(await p.locator("table.perf tr[data-metric=time] td.status").getAttribute("class"), "status s-warning");
    assert.equal(await p.locator("tr[data-switch=active_checks] td").nth(1).textContent(), "not configured");
    // Acts that do not apply are not offered: a passive check is not run.
    assert.equal(await p.locator(".actions button.act-check").count(), 0);
    assert.equal(await p.locator(".actions button.act-unack").count(), 0);
    await p.locator("nav.crumbs a[href='#/object/h-0021']").waitFor();
    const history = p.locator("section.object-history table.history");
    await history.locator("td.what:has-text('CRITICAL SOFT → CRITICAL HARD 3/3')").waitFor();
    await history.locator("td.what:has-text('PENDING SOFT → CRITICAL SOFT 1/3')").waitFor();
    // A host lists its services with their states; a check that runs has
    // its command, when it ran, how long it took and when it is due.
    await p.goto(url + "#/object/h-0021");
    await p.locator("section.services li[data-object='h-0021/https'] .badge:has-text('CRITICAL')").waitFor();
    assert.equal(await p.locator("section.services li").count(), 10);
    await p.goto(url + "#/object/web1/login");
    await p.locator("main h1:has-text('web1/login')").waitFor();
    f = await facts();
    assert.match(f.check, /^legacy: \/usr\/lib\/nagios\/plugins\/check_dummy 2 <img src=x onerror=alert\(1\)>$/);
    assert.match(f["next check"], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \((in \d+ s|due)\)$/);
    assert.match(f["check took"], /^\d+ ms$|^\d+\.\d+ s$/);
    assert.equal(await p.locator("img[src=x]").count(), 0);
    assert.deepEqual(p.errors, []);
    await p.context().close();
  });

  await b.step("notifications show in the history with their contact, and a custom one and a check now go through", async () => {
    const p = await signedIn();
    await p.goto(url + "#/object/web1/login");
    const history = p.locator("section.object-history table.history");
    // The policy's contact got the problem notification.
    await history.locator("td.what:has-text('problem notification')").first().waitFor({ timeout: 30000 });
    await history.locator("td.what:text-is('notification sent to pager (command)')").first().waitFor({ timeout: 30000 });
    await b.act(p, ".actions button.act-notify", { comment: "please look" }, /^Sends a custom notification about web1\/login to its contacts now\.$/);
    await history.locator("td.what:text-is('custom notification by admin: please look')").waitFor({ timeout: 30000 });
    await b.act(p, ".actions button.act-check", {}, /^Runs the check of web1\/login now, out of its schedule\.$/);
    await p.locator(".notices .done:has-text('check now: sent for web1/login')").waitFor();
    assert.equal(await p.locator(".notices .refusal").count(), 0);
    assert.deepEqual(p.errors, []);
    await p.context().close();
  });

  await b.step("acknowledging from the list asks first and is recorded with its author", async () => {
    const p = await signedIn();
    await p.goto(url + "#/services?q=h-0024%2Fsmtp");
    const row = p.locator("tr.row[data-object='h-0024/smtp']");
    await row.locator("button.ack").waitFor();
    const effect = await b.act(p, "tr.row[data-object='h-0024/smtp'] button.ack", { comment: "disk replaced", sticky: false });
    assert.equal(effect, "Acknowledges the problem of h-0024/smtp: its problem notifications stop until it changes state; the contacts are told.");
    await row.locator("td.handled:has-text('acknowledged by admin')").waitFor();
    await p.goto(url + "#/object/h-0024/smtp");
    await p.locator("table.history td.what:has-text('acknowledged by admin: disk replaced')").waitFor();
    assert.equal(await p.locator(".actions button.act-ack").count(), 0);
    await p.locator(".actions button.act-unack").waitFor();
    await p.context().close();
  });

  await b.step("a host downtime with its services is one row of the downtimes list, and goes again", async () => {
    const p = await signedIn();
    await p.goto(url + "#/object/h-0030");
    await p.locator(".actions button.act-downtime").waitFor();
    const effect = await b.act(p, ".actions button.act-downtime", { comment: "kernel update", services: true });
    assert.match(effect, /^Schedules a fixed downtime from \d{4}-.* for h-0030 and its services: no notifications while it lasts\.$/);
    await p.goto(url + "#/downtimes");
    const group = p.locator("table.downtimes tbody tr:has-text('kernel update')");
    await group.waitFor();
    assert.match(await group.locator("td.covered").textContent(), /^11: h-0030, h-0030\/disk, h-0030\/dns/);
    // A configured downtime cannot be deleted here.
    assert.match(await p.locator("table.downtimes tbody tr:has-text('rack 11 rebuilt')").first().textContent(), /from the configuration/);
    await b.act(p, "table.downtimes tbody tr:has-text('kernel update') button.delete-downtime");
    await group.waitFor({ state: "detached" });
    await p.context().close();
  });

  await b.step("acts on many rows: a label selector in one call, chosen rows one by one", async () => {
    const p = await signedIn();
    const db = (await api("QueryService", "QueryStatus", { filter: { kind: "OBJECT_KIND_SERVICE", selector: "team=db,svc=disk" }, limit: 1 })).total;
    assert.ok(db > 50, String(db));
    await p.goto(url + "#/services?sel=team%3Ddb%2Csvc%3Ddisk");
    await p.locator(`p.count:has-text('${db} services')`).waitFor();
    await p.check("input.select-all");
    await p.locator(`.bulk:has-text('${db} selected')`).waitFor();
    const before = (await api("QueryService", "GetObject", { host: "h-0032", service: "disk" })).object.switches[0].enabled;
    assert.equal(before, true);
    const effect = await b.act(p, ".bulk button.bulk-notifications-off");
    assert.equal(effect.startsWith(`Turns notifications of the ${db} services that team=db,svc=disk selects off`), true, effect);
    await eventually("notifications off by selector", async () =>
      !(await api("QueryService", "GetObject", { host: "h-0032", service: "disk" })).object.switches[0].enabled);
    await p.check("input.select-all");
    await b.act(p, ".bulk button.bulk-notifications-on");
    await eventually("notifications back on", async () =>
      (await api("QueryService", "GetObject", { host: "h-0032", service: "disk" })).object.switches[0].enabled);
    // Two rows picked with Space, acknowledged together.
    await p.goto(url + "#/services?state=warning&handled=unhandled");
    const r0 = p.locator("tr.row[data-index='0']");
    await r0.waitFor();
    const names = [await r0.getAttribute("data-object"), await p.locator("tr.row[data-index='1']").getAttribute("data-object")];
    await r0.focus();
    await p.keyboard.press(" ");
    await p.keyboard.press("ArrowDown");
    await p.keyboard.press(" ");
    await p.locator(".bulk:has-text('2 selected')").waitFor();
    assert.match(await b.act(p, ".bulk button.bulk-ack", { comment: "both" }), /^Acknowledges the problem of 2 objects/);
    for (const n of names) {
      const [host, service] = n.split("/");
      await eventually(`${n} acknowledged`, async () => (await api("QueryService", "GetObject", { host, service })).object.status.acked);
    }
    await p.context().close();
  });

  await b.step("a passive result, a comment and the program switch go through, and a refusal stays until dismissed", async () => {
    const p = await signedIn();
    await p.goto(url + "#/object/h-0040/ssh");
    await p.locator("main h1 .badge:has-text('OK')").waitFor();
    assert.equal(await p.locator(".actions button.act-ack").count(), 0, "nothing to acknowledge on OK");
    await b.act(p, ".actions button.act-result", { status: "STATUS_CRITICAL", output: "manual: sshd gone" },
      /^Submits a CRITICAL result for h-0040\/ssh/);
    await p.locator("main h1 .badge:has-text('CRITICAL')").waitFor();
    await p.locator("p.summary:has-text('SOFT 1/3')").waitFor();
    await b.act(p, ".actions button.act-comment", { text: "looking into sshd" });
    await p.locator("ul.comments li:has-text('admin: looking into sshd')").waitFor();
    await p.goto(url + "#/comments");
    await p.locator("table.comments tr:has-text('looking into sshd') a[href='#/object/h-0040/ssh']").waitFor();
    // A downtime that ends before it starts is refused by the server.
    await p.goto(url + "#/object/h-0040/ssh");
    await p.locator(".actions button.act-downtime").waitFor();
    await b.act(p, ".actions button.act-downtime", { start: "2030-01-02T10:00", end: "2030-01-01T10:00" });
    const refusal = p.locator(".notices .refusal");
    await refusal.waitFor();
    assert.match(await refusal.textContent(), /start: must be before end/);
    // The next poll's answer is shown, and the refusal with it.
    const poll = await p.waitForResponse((r) => r.url().endsWith("/orvel.v1.QueryService/GetObject"), { timeout: 10000 });
    await poll.finished();
    assert.equal(await refusal.count(), 1, "a poll does not wipe it");
    await refusal.locator("button.dismiss").click();
    assert.equal(await refusal.count(), 0);
    // The program-wide switch shows on the overview.
    await p.goto(url + "#/program");
    await p.locator("tr[data-switch=notifications] td.on").waitFor();
    await b.act(p, "tr[data-switch=notifications] button");
    await p.locator("tr[data-switch=notifications] td.off").waitFor();
    await p.goto(url + "#/overview");
    await p.locator(".program-off:has-text('notifications')").waitFor();
    await p.goto(url + "#/program");
    await b.act(p, "tr[data-switch=notifications] button");
    await p.locator("tr[data-switch=notifications] td.on").waitFor();
    // A contact's notifications, off and on.
    await p.goto(url + "#/contacts");
    const oncall = p.locator("tr[data-contact=oncall]");
    await b.act(p, "tr[data-contact=oncall] button.toggle-host");
    await oncall.locator("td.off").waitFor();
    assert.equal(await oncall.locator("td.on").count(), 1, "service notifications stay on");
    await b.act(p, "tr[data-contact=oncall] button.toggle-host");
    await oncall.locator("td.off").waitFor({ state: "detached" });
    await p.context().close();
  });

  await b.step("an open act follows its object: one that no longer applies cannot be confirmed", async () => {
    const [target] = (await api("QueryService", "QueryStatus", { filter: { kind: "OBJECT_KIND_SERVICE", states: ["unknown"], handling: "HANDLING_UNHANDLED" }, offset: 3, limit: 1 })).objects;
    const p = await signedIn();
    await p.goto(url + `#/object/${target.host}/${target.service}`);
    await p.locator(".actions button.act-ack").waitFor();
    await p.click(".actions button.act-ack");
    await p.fill("div.dialog textarea[name=comment]", "typed meanwhile");
    await api("CommandService", "AcknowledgeProblem", { target: { object: { service: { host: target.host, name: target.service } } }, author: "other", comment: "mine" });
    await p.locator("div.dialog p.note:has-text('no longer applies')").waitFor({ timeout: 15000 });
    assert.equal(await p.locator("div.dialog button.confirm").isDisabled(), true);
    assert.equal(await p.inputValue("div.dialog textarea[name=comment]"), "typed meanwhile");
    await p.click("div.dialog button.cancel");
    await p.context().close();
  });

  await b.step("the viewer is told the console is read-only and is offered no act", async () => {
    const p = await signedIn("viewer");
    assert.match(await p.locator(".banner .readonly").textContent(), /viewer role/);
    await p.locator("section.unhandled li.problem").first().waitFor();
    assert.equal(await p.locator("button.ack").count(), 0);
    await p.goto(url + "#/services");
    await p.locator("tr.row").first().waitFor();
    await p.locator("tr.row").first().focus();
    await p.keyboard.press(" ");
    assert.equal(await p.locator(".bulk:not([hidden])").count(), 0);
    await p.goto(url + "#/object/h-0021/https");
    await p.locator("section.object-history h2").waitFor();
    assert.equal(await p.locator(".actions button").count(), 0);
    assert.equal(await p.locator("a[href='#/config']").count(), 0);
    await p.context().close();
  });

  await b.step("every view fits a phone and has a title of its own", async () => {
    const views = ["#/overview", "#/problems", "#/hosts", "#/services", "#/object/h-0021/https", "#/object/sw-01",
      "#/downtimes", "#/comments", "#/history", "#/groups", "#/processes?name=shop", "#/panels", "#/availability",
      "#/contacts", "#/program", "#/config"];
    const titles = new Set();
    // The two widths side by side, each in its own context.
    await Promise.all([{ width: 390, height: 844 }, { width: 360, height: 740 }].map(async (viewport) => {
      const p = await signedIn("admin", viewport);
      for (const v of views) {
        await p.goto(url + v);
        await p.locator("main h1").first().waitFor();
        await p.waitForLoadState("networkidle");
        const over = await p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(over <= 0, `${v} at ${viewport.width}: ${over} px too wide`);
        titles.add(await p.title());
      }
      await p.context().close();
    }));
    assert.equal(titles.size, views.length, [...titles].join(" | "));
  });

  await b.step("every view passes axe-core in every theme", async () => {
    const views = ["#/overview", "#/problems", "#/hosts", "#/services", "#/object/h-0021/https", "#/object/sw-01",
      "#/downtimes", "#/comments", "#/history", "#/groups", "#/processes?name=shop", "#/panels", "#/availability",
      "#/contacts", "#/program", "#/config"];
    const found = [];
    // The system theme follows the browser's scheme: light it is the light
    // theme, dark it must be as readable as the dark one.
    // The themes side by side, each in its own context.
    await Promise.all([["light", "light"], ["dark", "dark"], ["system", "dark"]].map(async ([theme, scheme]) => {
      const ctx = await b.browser.newContext({ colorScheme: scheme });
      await ctx.addInitScript({ path: axePath });
      await ctx.addInitScript((t) => localStorage.setItem("orvel.theme", t), theme);
      const p = await ctx.newPage();
      await p.goto(url);
      const check = async (v) => {
        await p.waitForLoadState("networkidle");
        const r = await p.evaluate(async () => (await window.axe.run(document, { runOnly: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"], resultTypes: ["violations"] }))
          .violations.filter((x) => x.impact === "serious" || x.impact === "critical").map((x) => `${x.id}: ${x.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`));
        for (const x of r) found.push(`${theme}/${scheme} ${v} ${x}`);
      };
      await p.waitForSelector("form.signin");
      await check("sign-in");
      await b.signIn(p, "admin", "admin-pw");
      for (const v of views) {
        await p.goto(url + v);
        await p.locator("main h1").first().waitFor();
        await check(v);
      }
      await ctx.close();
    }));
    assert.deepEqual(found.sort(), []);
  });

  if (process.env.ORVEL_SCREENSHOTS) {
    await b.step("screenshots of the outage and of an object page", async () => {
      for (const [w, hgt] of [[1280, 800], [390, 844]]) {
        const p = await signedIn("admin", { width: w, height: hgt });
        await p.locator("section.unhandled li.problem").first().waitFor();
        await p.waitForLoadState("networkidle");
        await p.screenshot({ path: `${process.env.ORVEL_SCREENSHOTS}/overview-${w}x${hgt}.png` });
        await p.goto(url + "#/object/h-0021/https");
        await p.locator("section.object-history table.history").waitFor();
        await p.screenshot({ path: `${process.env.ORVEL_SCREENSHOTS}/object-${w}x${hgt}.png` });
        await p.context().close();
      }
    });
  }

  await b.step("signing out clears every view", async () => {
    const p = await signedIn();
    await p.goto(url + "#/object/h-0021/https");
    await p.locator("main h1:has-text('h-0021/https')").waitFor();
    await p.click("header button.signout");
    await p.waitForSelector("form.signin");
    assert.equal(await p.locator("body").evaluate((x) => x.textContent.includes("h-0021")), false);
    assert.equal(await p.locator("header nav, .dialog, tr.row").count(), 0);
    await p.context().close();
  });

  await b.step("a bad configuration lists its diagnostics and a good one applies", async () => {
    const p = await signedIn();
    await p.click("a[href='#/config']");
    await p.waitForFunction(() => document.querySelector("textarea.config")?.value.includes("web1"));
    const good = await p.inputValue("textarea.config");
    const bad = good + "\nhosts: web1: nope: 1\n";
    const line = bad.split("\n").findIndex((l) => l.includes("nope")) + 1;
    const fill = (text) => p.locator("textarea.config").evaluate((t, v) => { t.value = v; }, text);
    await fill(bad);
    await p.click("button.validate");
    const items = p.locator("ul.diagnostics li");
    await items.first().waitFor();
    assert.deepEqual(await items.allTextContents(), [`config.cue:${line}:14: field not allowed`]);
    await fill(good + "\n// kept by the console test\n");
    await p.click("button.apply");
    await p.locator(".result .ok:has-text('applied')").waitFor();
    await p.context().close();
  });

  await b.step("the PromQL panel draws one SVG path per series with its legend", async () => {
    const p = await signedIn("viewer");
    await p.goto(url + "#/panels");
    await p.locator("section[data-panel=load] svg.chart").waitFor();
    assert.equal(await p.locator("section[data-panel=load] svg.chart path.series").count(), 2);
    assert.equal(await p.locator("section[data-panel=load] ul.legend li").count(), 2);
    assert.ok(await p.locator("section[data-panel=load] svg.chart text.time").count() >= 2);
    await p.context().close();
  });

  await b.step("availability, the timeline and the SLO report show the stored history", async () => {
    const p = await signedIn("viewer");
    await p.goto(url + "#/availability");
    const row = p.locator("table.availability tr[data-object='web1/disk']");
    // The site's objects down since the start are worse: past the first 200.
    await p.locator("section.availability button.more").click();
    await row.waitFor();
    await row.scrollIntoViewIfNeeded();
    await row.locator("svg.timeline rect").first().waitFor();
    assert.equal(await row.locator("td.uptime").textContent(), "75.000 %");
    // Runs of one status may come in several stretches (the engine's own
    // changes are stored beside the fixture's); in order they read so.
    const statuses = await row.locator("svg.timeline rect").evaluateAll((rs) => rs.map((r) => r.dataset.status));
    assert.deepEqual(statuses.filter((v, i) => v !== statuses[i - 1]), ["OK", "CRITICAL", "OK"], String(statuses));
    const slo = p.locator("section.slo[data-slo=storage]");
    await slo.locator("table.slo-rows tr[data-object='web1/disk']").waitFor();
    assert.equal(await slo.locator(".slo-info").textContent(), "team=storage · target 99 % · 1 objects");
    assert.equal(await slo.locator(".slo-summary .uptime").textContent(), "75.000 %");
    assert.equal(await slo.locator("tr[data-object='web1/disk'] td.uptime").textContent(), "75.000 %");
    assert.deepEqual(p.errors, []);
    await p.context().close();
  });

  await b.step("the overview lists the configured sinks and the groups their members' states", async () => {
    const p = await signedIn("viewer");
    await p.locator("table.sinks tr[data-sink=history]").waitFor();
    assert.deepEqual(await p.locator("table.sinks tr[data-sink=history] td").allTextContents(),
      ["history", "clickhouse", "events", ""]);
    // A single installation has no realms.
    assert.equal(await p.locator("table.realms").count(), 0);
    // A group's members with their states, the worst first.
    await p.goto(url + "#/groups");
    const group = p.locator("section.group[data-view='racks 2 and 3']");
    await group.locator("ul.members li").first().waitFor();
    assert.match(await group.locator("ul.members li").first().textContent(), /^(UNREACHABLE|CRITICAL) /);
    assert.match(await group.locator("p.summary").textContent(), /unreachable/);
    await p.goto(url + "#/processes?name=shop");
    await p.locator("ul.trace").waitFor();
    await p.context().close();
  });

  if (aggregatorURL) {
    await b.step("on the aggregator: both realms' rows, an acknowledgement reaching its realm, a stopped realm", async () => {
      const p = await b.page(aggregatorURL);
      await b.signIn(p, "admin", "admin-pw");
      await p.goto(aggregatorURL + "#/services");
      const row = (realm) => p.locator(`tr.row[data-realm=${realm}][data-object='edge/api']`);
      for (const realm of ["north", "south"]) {
        await row(realm).locator("td.status:has-text('CRITICAL')").waitFor({ timeout: 60000 });
        assert.equal(await row(realm).locator("td.realm").textContent(), realm);
      }
      // The acknowledged row is south's own answer through the aggregator.
      await b.act(p, "tr.row[data-realm=south][data-object='edge/api'] button.ack", { comment: "south" });
      await row("south").locator("text=acknowledged by admin").waitFor();
      assert.equal(await row("north").locator("button.ack").count(), 1);
      // The panels and history an aggregator does not serve are left out.
      assert.equal(await p.locator("a[href='#/panels']").count(), 0);
      assert.equal(await p.locator("p.error:not(:empty)").count(), 0);

      await p.goto(aggregatorURL + "#/overview");
      await p.locator("table.realms tr[data-realm=north] td.reachability:text-is('reachable')").waitFor();
      console.log("stop realm north");
      const north = p.locator("table.realms tr[data-realm=north]");
      await north.locator("td.reachability:text-is('not reachable')").waitFor({ timeout: 60000 });
      assert.match(await north.locator("td.last-seen").textContent(), /^last seen \d{4}-\d\d-\d\dT/);
      assert.equal(await p.locator("table.realms tr[data-realm=south] td.reachability").textContent(), "reachable");
      // Its last rows stay, with its name.
      await p.locator("li.problem[data-realm=north]").first().waitFor();
      assert.deepEqual(p.errors, []);
      await p.context().close();
    });
  }
} finally {
  if (await b.finish()) process.exit(1);
}
