// What the browser tests share: headless chromium through playwright-core
// from the build tree, named steps, pages that record script errors and
// dialogs, and the sign-in form.
import { createRequire } from "node:module";
import { join, resolve } from "node:path";

// Resolves to { step, page, signIn, finish }; finish closes the browser and
// gives the number of failed steps.
export async function launch(modules, chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium") {
  const require = createRequire(join(resolve(modules), "noop.js"));
  const { chromium } = require("playwright-core");
  // CI runs as root, where chromium's sandbox cannot start.
  const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
  const failures = [];
  return {
    browser,
    async step(name, fn) {
      const t0 = Date.now();
      try {
        await fn();
        console.log(`ok   ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
      } catch (e) {
        failures.push(name);
        console.log(`FAIL ${name}\n${e.stack ?? e}`);
      }
    },
    async page(url) {
      const ctx = await browser.newContext();
      const p = await ctx.newPage();
      p.errors = [];
      p.on("pageerror", (e) => p.errors.push(String(e)));
      // The browser reports each refused call (the first GetServerInfo's
      // 401) on its console; only script errors and dialogs count.
      p.on("console", (m) => {
        if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) p.errors.push(m.text());
      });
      p.on("dialog", async (d) => { p.errors.push(`dialog: ${d.message()}`); await d.dismiss(); });
      await p.goto(url);
      return p;
    },
    async signIn(p, user, password) {
      await p.fill("form.signin input[name=user]", user);
      await p.fill("form.signin input[name=password]", password);
      await p.click("form.signin button[type=submit]");
      await p.waitForSelector("header button.signout");
    },
    // Opens the act behind the button, checks that its dialog names the
    // effect, fills the fields and confirms; resolves to the effect text.
    async act(p, button, fields = {}, effect = null) {
      await p.click(button);
      const dialog = p.locator("div.dialog form.act");
      await dialog.waitFor();
      for (const [name, value] of Object.entries(fields)) {
        const el = dialog.locator(`[name=${name}]`);
        if (typeof value === "boolean") await el.setChecked(value);
        else if (await el.evaluate((e) => e.tagName) === "SELECT") await el.selectOption(value);
        else await el.fill(value);
      }
      const text = await dialog.locator("p.effect").textContent();
      if (effect && !effect.test(text)) throw new Error(`effect ${JSON.stringify(text)} does not match ${effect}`);
      await dialog.locator("button.confirm").click();
      await p.locator("div.dialog").waitFor({ state: "detached" });
      return text;
    },
    async finish() {
      await browser.close();
      if (failures.length) console.log(`${failures.length} failed: ${failures.join("; ")}`);
      return failures.length;
    },
  };
}
