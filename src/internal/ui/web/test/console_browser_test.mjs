// Drives the committed console in headless chromium against the stub API,
// which has only the procedures an aggregator serves for status (ListStatus,
// no console procedures): the console applies their rules itself here.
//   node console_browser_test.mjs <dist> <node_modules> [chromium]
import assert from "node:assert/strict";
import { launch } from "./browser.mjs";
import { start } from "./stub_server.mjs";

const [dist, modules, chromiumPath] = process.argv.slice(2);
// One realm row, as an aggregator in front of a single installation's rows would show it.
const stub = await start(dist, { realms: [{ name: "eu", reachable: false, lastSeen: "2026-03-01T11:59:00Z" }] });
const b = await launch(modules, chromiumPath);
const step = b.step;
const page = () => b.page(stub.url);
const signIn = b.signIn;
// Waits until the console has polled n more times.
const polls = async (n) => {
  const count = () => stub.calls.filter((c) => c.endsWith("/ListStatus")).length;
  const want = count() + n;
  for (let i = 0; i < 200 && count() < want; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(count() >= want, "no poll");
};

try {
  await step("an unauthenticated GetServerInfo still offers the sign-in form", async () => {
    const p = await page();
    await p.waitForSelector("form.signin");
    assert.equal(await p.title(), "sign in – orvel");
    await p.fill("form.signin input[name=user]", "admin");
    await p.fill("form.signin input[name=password]", "wrong");
    await p.click("form.signin button[type=submit]");
    await p.waitForSelector("form.signin p.error:has-text('not authorized')");
    await p.context().close();
  });

  await step("the admin sees the rows, literal output, and an acknowledgement asks first, then changes the row", async () => {
    const p = await page();
    await signIn(p, "admin", "admin-pw");
    await p.goto(stub.url + "#/services");
    const row = p.locator("tr.row[data-object='web1/http']");
    await row.waitFor();
    assert.equal(await row.locator("td.output").textContent(), "<img src=x onerror=alert(1)>");
    assert.equal(await p.locator("img[src=x]").count(), 0);
    // Absent members are zero values: PENDING and SOFT.
    const disk = p.locator("tr.row[data-object='web1/disk']");
    assert.equal(await disk.locator("td.status").textContent(), "PENDING");
    assert.match(await disk.textContent(), /SOFT/);
    const before = stub.calls.filter((c) => c.endsWith("/AcknowledgeProblem")).length;
    // Cancelling sends nothing.
    await row.locator("button.ack").click();
    await p.locator("div.dialog button.cancel").click();
    assert.equal(stub.calls.filter((c) => c.endsWith("/AcknowledgeProblem")).length, before);
    await b.act(p, "tr.row[data-object='web1/http'] button.ack", { comment: "on it" }, /^Acknowledges the problem of web1\/http/);
    await row.locator("text=acknowledged by admin").waitFor();
    assert.equal(await row.locator("button.ack").count(), 0);
    // A row of a realm goes through the aggregator with its realm.
    await b.act(p, "tr.row[data-object='edge1/ping'] button.ack", { comment: "x" });
    await p.locator("tr.row[data-object='edge1/ping'] >> text=acknowledged by admin").waitFor();
    assert.ok(stub.calls.includes("orvel.v1.AggregatorCommandService/AcknowledgeProblem"));
    assert.deepEqual(p.errors, []);
    await p.context().close();
  });

  await step("a refusal stays on the page through the polls until it is dismissed", async () => {
    stub.state.objects.find((o) => o.service === "http").acked = false;
    const p = await page();
    await signIn(p, "admin", "admin-pw");
    await p.goto(stub.url + "#/object/web1/http");
    await p.locator(".actions button.act-ack").waitFor();
    await b.act(p, ".actions button.act-ack", { comment: "refuse" });
    const refusal = p.locator(".notices .refusal");
    await refusal.waitFor();
    assert.match(await refusal.textContent(), /web1\/http is not in a problem state/);
    await polls(1);
    assert.equal(await refusal.count(), 1);
    await refusal.locator("button.dismiss").click();
    assert.equal(await p.locator(".notices .refusal").count(), 0);
    await p.context().close();
  });

  await step("the viewer is told the console is read-only and is offered no act", async () => {
    const p = await page();
    await signIn(p, "viewer", "viewer-pw");
    assert.match(await p.locator(".banner .readonly").textContent(), /read-only/i);
    await p.goto(stub.url + "#/services");
    await p.locator("tr.row[data-object='web1/http']").waitFor();
    assert.equal(await p.locator("button.ack").count(), 0);
    assert.equal(await p.locator("a[href='#/config']").count(), 0);
    await p.goto(stub.url + "#/object/web1/http");
    await p.locator("section.object-history h2").waitFor();
    assert.equal(await p.locator(".actions button").count(), 0);
    await p.context().close();
  });

  await step("a bad configuration lists its diagnostics and a good one applies", async () => {
    const p = await page();
    await signIn(p, "admin", "admin-pw");
    await p.click("a[href='#/config']");
    await p.waitForFunction(() => document.querySelector("textarea.config")?.value.includes("web1"));
    await p.fill("textarea.config", "hosts: {{\nnope: 1\n");
    await p.click("button.validate");
    const items = p.locator("ul.diagnostics li");
    await items.first().waitFor();
    assert.deepEqual(await items.allTextContents(),
      ["orvel.cue:1:9: expected '}', found '{'", "orvel.cue:2:1: undefined field: nope"]);
    await p.fill("textarea.config", "hosts: web2: {}\n");
    await p.click("button.apply");
    await p.locator(".result .ok:has-text('applied')").waitFor();
    await p.context().close();
  });

  await step("a panel draws one path per series with a time axis and a legend", async () => {
    const p = await page();
    await signIn(p, "admin", "admin-pw");
    await p.goto(stub.url + "#/panels");
    const panel = p.locator("section[data-panel=load]");
    await panel.locator("svg.chart").waitFor();
    assert.equal(await panel.locator("svg.chart path.series").count(), 2);
    assert.deepEqual(await panel.locator("ul.legend li").allTextContents(), ["web1", "web2"]);
    assert.ok(await panel.locator("svg.chart text.tick").count() >= 3);
    assert.equal(await p.title(), "panels – orvel");
    await p.context().close();
  });

  await step("the object view shows its row, its metric chart, its history and a comment as text", async () => {
    const p = await page();
    await signIn(p, "admin", "admin-pw");
    await p.goto(stub.url + "#/object/web1/http?range=6h");
    await p.locator("section[data-metric=rta] svg.chart path.series").waitFor();
    assert.equal(await p.locator("main h1").textContent(), "CRITICAL web1/http");
    await p.locator("table.history td:has-text('OK HARD → CRITICAL HARD 1')").waitFor();
    // Times are local, to the second.
    assert.match(await p.locator("table.history td.when").first().textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    await b.act(p, ".actions button.act-comment", { text: "<b>disk</b> swap" }, /^Adds a comment to web1\/http/);
    const li = p.locator("ul.comments li").first();
    await li.waitFor();
    assert.match(await li.textContent(), /admin: <b>disk<\/b> swap/);
    assert.equal(await p.locator("ul.comments b").count(), 0);
    assert.equal(await p.title(), "web1/http – orvel");
    await p.context().close();
  });

  await step("a process shows its trace tree", async () => {
    const p = await page();
    await signIn(p, "viewer", "viewer-pw");
    await p.goto(stub.url + "#/processes?name=shop");
    await p.locator("ul.trace").waitFor();
    assert.deepEqual(await p.locator("ul.trace > li > ul > li").allTextContents(),
      ["CRITICAL ref web1/http", "PENDING ref web1"]);
    await p.context().close();
  });

  await step("the availability view shows uptime, timelines and SLO reports over a chosen window", async () => {
    const p = await page();
    await signIn(p, "admin", "admin-pw");
    await p.goto(stub.url + "#/availability");
    const row = p.locator("table.availability tr[data-object='web1/http']");
    await row.locator("svg.timeline rect").first().waitFor();
    assert.equal(await row.locator("td.uptime").textContent(), "99.500 %");
    assert.equal(await p.locator("p.target").textContent(), "target 99 % · 1 objects, the worst first");
    assert.deepEqual(await row.locator("svg.timeline rect").evaluateAll((rs) => rs.map((r) => r.dataset.status)),
      ["OK", "CRITICAL", "OK"]);
    // The bars cover the window in order: the CRITICAL one of 7.2 minutes
    // starts at the middle of the 24 hours, 2.4 units of 480 wide.
    const xs = await row.locator("svg.timeline rect").evaluateAll((rs) => rs.map((r) => Number(r.getAttribute("x"))));
    assert.deepEqual(xs.slice(0, 2), [0, 240]);
    assert.ok(Math.abs(xs[2] - 242.4) < 0.05, String(xs));
    const web = p.locator("section.slo[data-slo=web]");
    await web.locator(".slo-summary").waitFor();
    assert.equal(await web.locator(".slo-info").textContent(), "team=web · target 99 % · 1 objects");
    assert.equal(await web.locator(".slo-summary").textContent(),
      "99.500 % · budget used 432 s of 864 s · counted 86400 s");
    assert.deepEqual(await web.locator("table.slo-rows tr").allTextContents(), ["web1/http99.500 %432 s of 864 s"]);
    // A failed precondition is the explanation it carries, not an error.
    await p.locator("section.slo[data-slo=storage] p.note:has-text('availability is not configured (ui.availability)')").waitFor();
    // Any window: a preset, or from and to.
    const asked = () => stub.calls.filter((c) => c.endsWith("/QueryAvailability")).length;
    const n = asked();
    await p.click("nav.ranges a:has-text('last 7d')");
    await p.waitForFunction(() => location.hash === "#/availability?range=7d");
    await p.fill("form.range input[name=from]", "2026-02-01T00:00");
    await p.fill("form.range input[name=to]", "2026-02-08T12:00");
    await p.click("form.range button[type=submit]");
    await p.waitForFunction(() => /^#\/availability\?from=\d+&to=\d+$/.test(location.hash));
    await p.locator("table.availability tr[data-object='web1/http']").waitFor();
    assert.ok(asked() >= n + 2);
    assert.match(await p.locator("p.window").textContent(), /^2026-02-01 00:00:00 – 2026-02-08 12:00:00$/);
    assert.deepEqual(p.errors, []);
    await p.context().close();
  });

  await step("the availability view says plainly when no source serves it or its source does not answer", async () => {
    const p = await page();
    await signIn(p, "viewer", "viewer-pw");
    try {
      for (const [mode, title] of [["none", "No availability data here"], ["down", "The availability data source does not answer"]]) {
        stub.state.availability = mode;
        await p.goto(stub.url + "#/overview");
        // Until the overview is mounted, its hash change may not have run: the
        // next one would then find the availability view still mounted.
        await p.waitForFunction(() => document.title.startsWith("overview"));
        await p.goto(stub.url + "#/availability");
        const empty = p.locator("section.availability .empty-state");
        await empty.locator(`h2:text-is('${title}')`).waitFor();
        // The source's own words stay beside it, not in place of the view.
        assert.match(await empty.locator("p.note").textContent(), mode === "none" ? /ui\.availability/ : /connection refused/, mode);
        assert.equal(await p.locator("section.availability p.error").count(), 0, mode);
        await p.locator("nav.ranges a:has-text('last 7d')").waitFor();
      }
    } finally {
      delete stub.state.availability;
    }
    assert.deepEqual(p.errors, []);
    await p.context().close();
  });

  await step("the overview leads with the counts and the problems, and shows the realms and the sinks", async () => {
    const p = await page();
    await signIn(p, "viewer", "viewer-pw");
    const realm = p.locator("table.realms tr[data-realm=eu]");
    await realm.waitFor();
    assert.deepEqual(await realm.locator("td").allTextContents(),
      ["eu", "not reachable", "last seen 2026-03-01T11:59:00Z"]);
    assert.deepEqual(await p.locator("table.sinks tr[data-sink=history] td").allTextContents(),
      ["history", "clickhouse", "events", ""]);
    assert.equal(await p.locator(".counts.services li[data-state=critical] .n").textContent(), "2");
    // The realm's problem names it.
    await p.locator("li.problem[data-object='edge1/ping'] .realm:has-text('eu')").waitFor();
    // The realm's link narrows the rows to it.
    await realm.locator("a").click();
    await p.waitForFunction(() => document.querySelectorAll("tr.row").length === 1);
    assert.equal(await p.locator("tr.row").getAttribute("data-object"), "edge1/ping");
    assert.equal(await p.locator("tr.row td.realm").textContent(), "eu");
    await p.context().close();
  });

  await step("the palette finds objects by label, groups list members with their states", async () => {
    const p = await page();
    await signIn(p, "viewer", "viewer-pw");
    await p.keyboard.press("/");
    await p.fill("input.palette", "team=web");
    await p.waitForFunction(() => document.querySelectorAll("ul.matches li").length === 1);
    assert.equal(await p.locator("ul.matches li").textContent(), "CRITICAL web1/http");
    await p.keyboard.press("Enter");
    await p.waitForFunction(() => location.hash === "#/object/web1/http");
    await p.goto(stub.url + "#/groups");
    const group = p.locator("section.group[data-view=production]");
    await group.locator("ul.members li").first().waitFor();
    assert.deepEqual(await group.locator("ul.members li").allTextContents(), ["CRITICAL web1/http", "UP web1"]);
    await p.context().close();
  });

  await step("signing out clears every view", async () => {
    const p = await page();
    await signIn(p, "admin", "admin-pw");
    await p.goto(stub.url + "#/object/web1/http");
    await p.locator("main h1:has-text('web1/http')").waitFor();
    await p.click("header button.signout");
    await p.waitForSelector("form.signin");
    assert.equal(await p.locator("main").evaluate((m) => m.textContent.includes("web1")), false);
    assert.equal(await p.locator("header nav").count(), 0);
    assert.equal(await p.locator("body").evaluate((m) => m.textContent.includes("<img")), false);
    await p.context().close();
  });

  await step("on an aggregator the views it does not serve are left out without an error", async () => {
    const agg = await start(dist, { aggregator: true,
      realms: [{ name: "eu", reachable: true, lastSeen: "2026-03-01T12:00:00Z" }] });
    try {
      const p = await b.page(agg.url);
      await signIn(p, "admin", "admin-pw");
      await p.locator("table.realms tr[data-realm=eu] td.reachability:has-text('reachable')").waitFor();
      // ListPanels answered unimplemented at start, ListSinks too.
      assert.equal(await p.locator("a[href='#/panels']").count(), 0);
      assert.equal(await p.locator("table.sinks").count(), 0);
      assert.equal(await p.locator("p.error:not(:empty)").count(), 0);
      await p.click("a[href='#/availability']");
      await p.waitForFunction(() => location.hash === "#/overview");
      assert.equal(await p.locator("a[href='#/availability']").count(), 0);
      // A realm row's object view: its status and acts, no history call.
      await p.goto(agg.url + "#/object/edge1/ping?realm=eu");
      await p.locator(".actions button.act-ack").waitFor();
      assert.equal(await p.locator("main h1").textContent(), "CRITICAL edge1/ping");
      assert.ok(!agg.calls.includes("orvel.v1.QueryService/ListHistory"));
      assert.equal(await p.locator("p.error:not(:empty)").count(), 0);
      assert.deepEqual(p.errors, []);
      await p.context().close();
    } finally {
      await agg.close();
    }
  });

  await step("the theme is kept under orvel.theme", async () => {
    const p = await page();
    await signIn(p, "admin", "admin-pw");
    await p.click("button.theme");
    assert.equal(await p.evaluate(() => localStorage.getItem("orvel.theme")), "light");
    assert.equal(await p.evaluate(() => document.documentElement.dataset.theme), "light");
    assert.equal(await p.locator("button.theme").textContent(), "theme: light");
    await p.context().close();
  });
} finally {
  const failed = await b.finish();
  await stub.close();
  if (failed) process.exit(1);
}
