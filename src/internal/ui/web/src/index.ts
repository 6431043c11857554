import "./style.css";
import { call, ConnectError } from "./connect";
import { append, h, on, replace } from "./dom";
import { clearNotices, closeDialog, notices, setContext } from "./acts";
import { describe } from "./errors";
import { forgetLabels, LISTS, listView } from "./list";
import { ObjectStatus, objectHref, objectName, stateLabel, stateOf } from "./model";
import { objectView } from "./object";
import { overviewView } from "./overview";
import { source } from "./source";
import { View } from "./view";
import {
  availabilityView, commentsView, configView, contactsView, downtimesView, groupsView, historyView, panelsView,
  processesView, programView,
} from "./views";

interface Sink { name?: string; type?: string; input?: string; selector?: string }
interface ServerInfo { version?: string; authEnabled?: boolean; readOnly?: boolean }
interface Who { subject?: string; role?: string }

const state = {
  info: {} as ServerInfo,
  who: null as Who | null,
  sinks: [] as Sink[],
  sinksError: "",
  panels: [] as { name?: string; type?: string; range?: string }[],
  // Views whose procedures answered unimplemented (an aggregator) are not offered.
  hidden: new Set<string>(),
  started: false,
};

const skip = on(h("a", { class: "skip", href: "#main" }, "skip to content"), "click", (ev) => {
  ev.preventDefault();
  main.focus();
});
const header = h("header");
const banner = h("div", { class: "banner" });
const main = h("main", { id: "main", tabindex: "-1" });
const root = document.getElementById("app")!;
append(root, skip, header, banner, notices, main);

const word = (s: string, prefix: string) => s.startsWith(prefix) ? s.slice(prefix.length) : s;
const signedOut = () => !!state.info.authEnabled && !state.who;

const canCommand = () =>
  !state.info.readOnly &&
  (!state.info.authEnabled || state.who?.role === "ROLE_OPERATOR" || state.who?.role === "ROLE_ADMIN");
const canConfigure = () =>
  !state.info.readOnly && !!state.info.authEnabled && state.who?.role === "ROLE_ADMIN";

setContext({ author: () => state.who?.subject ?? "console", done: () => { source.invalidate(); void refresh(); } });

function navItems(): [string, string][] {
  const items: [string, string][] = [["#/overview", "overview"], ["#/problems", "problems"], ["#/hosts", "hosts"],
    ["#/services", "services"], ["#/downtimes", "downtimes"], ["#/comments", "comments"], ["#/history", "history"],
    ["#/groups", "groups"], ["#/processes", "processes"], ["#/panels", "panels"], ["#/availability", "availability"],
    ["#/contacts", "contacts"], ["#/program", "program"]];
  if (canConfigure()) items.push(["#/config", "config"]);
  return items.filter(([href]) => !state.hidden.has(href.slice(1)));
}

const themes = ["system", "light", "dark"];
const theme = () => localStorage.getItem("orvel.theme") ?? "system";
function applyTheme(): void { document.documentElement.dataset.theme = theme(); }
function cycleTheme(): void {
  localStorage.setItem("orvel.theme", themes[(themes.indexOf(theme()) + 1) % themes.length]);
  applyTheme();
  renderHeader();
}

function renderHeader(): void {
  const who = state.who;
  const here = route().path;
  const brand = h("a", { href: "#/overview", class: "brand" }, h("img", { src: "logo.svg", alt: "" }), "orvel");
  const themeButton = on(h("button", { type: "button", class: "theme", "aria-label": `colour theme: ${theme()}, change` }, `theme: ${theme()}`), "click", cycleTheme);
  if (signedOut()) { replace(header, brand, themeButton); return; }
  replace(header, brand,
    h("nav", { "aria-label": "views" }, ...navItems().map(([href, label]) =>
      h("a", { href, "aria-current": here === href.slice(1) ? "page" : undefined }, label))),
    h("button", { type: "button", class: "search", "aria-keyshortcuts": "/ Control+K" }, "search"),
    who ? h("span", { class: "who" }, `${who.subject ?? ""} (${word(who.role ?? "ROLE_VIEWER", "ROLE_").toLowerCase()})`,
      on(h("button", { type: "button", class: "signout" }, "sign out"), "click", signOut)) : null,
    themeButton);
  on(header.querySelector("button.search") as HTMLElement, "click", palette);
  // Viewers and read-only servers see why no act is offered.
  const why = state.info.readOnly ? "This server is read-only: it shows the state but takes no commands."
    : state.info.authEnabled && !canCommand() ? `Read-only: signed in as ${who?.subject ?? ""} with the viewer role, which cannot act.` : "";
  replace(banner, why ? h("p", { class: "readonly", role: "note" }, why) : null);
}

// Everything that belonged to the signed-in user goes: no view keeps its data.
function clearAll(): void {
  current?.unmount?.();
  current = null;
  closeDialog();
  clearNotices();
  source.reset();
  forgetLabels();
  state.sinks = [];
  state.panels = [];
  replace(main);
  replace(banner);
  document.querySelector(".palette-box")?.remove();
}

async function signOut(): Promise<void> {
  await call("AuthService", "Logout").catch(() => undefined);
  state.who = null;
  clearAll();
  renderPage();
}

function signIn(): void {
  const user = h("input", { name: "user", autocomplete: "username", required: true }) as HTMLInputElement;
  const password = h("input", { name: "password", type: "password", autocomplete: "current-password", required: true }) as HTMLInputElement;
  const msg = h("p", { class: "error", role: "alert" });
  const form = h("form", { class: "signin" }, h("h1", {}, "sign in"),
    h("label", {}, "user ", user), h("label", {}, "password ", password),
    h("button", { type: "submit" }, "sign in"), msg);
  on(form, "submit", async (ev) => {
    ev.preventDefault();
    try {
      state.who = await call<Who>("AuthService", "Login", { user: user.value, password: password.value });
      await start();
    } catch (e) {
      replace(msg, describe(e));
    }
  });
  document.title = "sign in – orvel";
  replace(main, form);
  user.focus();
}

function route(): { path: string; query: URLSearchParams } {
  const hash = location.hash.replace(/^#/, "") || "/overview";
  const [path, q] = hash.split("?", 2);
  return { path: path === "/" ? "/overview" : path, query: new URLSearchParams(q ?? "") };
}

function realmsTable(): HTMLElement | null {
  if (!source.realms.length) return null;
  return h("section", {}, h("h2", {}, "realms"), h("table", { class: "realms" }, h("tbody", {}, ...source.realms.map((r) =>
    h("tr", { "data-realm": r.name ?? "", class: r.reachable ? "reachable" : "unreachable" },
      h("td", {}, h("a", { href: `#/objects?realm=${encodeURIComponent(r.name ?? "")}` }, r.name ?? "")),
      h("td", { class: "reachability" }, r.reachable ? "reachable" : "not reachable"),
      h("td", { class: "last-seen" }, r.lastSeen ? `last seen ${r.lastSeen}` : "never seen"))))));
}

function sinksTable(): HTMLElement | null {
  if (state.sinksError) return h("p", { class: "error" }, `sinks: ${state.sinksError}`);
  if (!state.sinks.length) return null;
  return h("section", {}, h("h2", {}, "sinks"), h("table", { class: "sinks" }, h("tbody", {}, ...state.sinks.map((k) =>
    h("tr", { "data-sink": k.name ?? "" }, h("td", {}, k.name ?? ""), h("td", {}, k.type ?? ""),
      h("td", {}, k.input ?? ""), h("td", {}, k.selector ?? ""))))));
}

function viewFor(path: string, query: URLSearchParams): View {
  if (path.startsWith("/object/")) {
    const [host, service] = path.slice(8).split("/").map(decodeURIComponent);
    return objectView(host, service ?? "", query, { allowed: canCommand });
  }
  const list = LISTS.find((l) => l.path === path);
  if (list) return listView(list, query, { allowed: canCommand, realms: () => source.realms.length > 0 });
  switch (path) {
    case "/downtimes": return downtimesView(canCommand);
    case "/comments": return commentsView(canCommand);
    case "/history": return historyView();
    case "/groups": return groupsView();
    case "/processes": return processesView(query);
    case "/panels": return panelsView(query, state.panels);
    case "/availability": return availabilityView(query);
    case "/contacts": return contactsView(canCommand);
    case "/program": return programView(canCommand, () => state.info.version ?? "");
    case "/config": if (canConfigure()) return configView(); break;
  }
  return overviewView({ allowed: canCommand, realms: realmsTable, sinks: sinksTable, selector: query.get("sel") ?? "" });
}

let current: View | null = null;
let mountedHash = "";
let navigated = false;

// One view per navigation; the polls refresh it in place.
function renderPage(): void {
  renderHeader();
  if (signedOut()) {
    clearAll();
    signIn();
    return;
  }
  if (!state.started) return;
  const { path, query } = route();
  if (state.hidden.has(path)) { location.hash = "#/overview"; return; }
  current?.unmount?.();
  closeDialog();
  current = viewFor(path, query);
  mountedHash = location.hash;
  document.title = `${current.title} – orvel`;
  replace(main);
  current.mount(main);
  // After a navigation the reading goes on at the new view, not at the
  // link that led there and is gone now.
  if (navigated) main.focus({ preventScroll: true });
  navigated = true;
}

let refreshing: Promise<void> | null = null;
async function refresh(): Promise<void> {
  if (!current || signedOut() || refreshing) return;
  refreshing = (async () => {
    try {
      await current?.refresh?.();
    } catch (e) {
      if (e instanceof ConnectError && e.code === "unauthenticated" && state.info.authEnabled) {
        state.who = null;
        renderPage();
      }
    } finally {
      refreshing = null;
    }
  })();
  await refreshing;
}

async function start(): Promise<void> {
  try {
    state.info = await call<ServerInfo>("QueryService", "GetServerInfo");
  } catch (e) {
    // Where every query needs an identity, the server's answer itself says
    // that authentication is on.
    if (e instanceof ConnectError && e.code === "unauthenticated") {
      state.info = { authEnabled: true };
      state.who = null;
      renderPage();
      return;
    }
    replace(main, h("p", { class: "error" }, describe(e)));
  }
  if (state.info.authEnabled) {
    state.who = await call<Who>("AuthService", "WhoAmI").catch(() => null);
    if (!state.who?.subject) state.who = null;
    if (!state.who) { renderPage(); return; }
  }
  // What the console reads once: sinks and panels. An aggregator serves
  // neither; they are left out quietly there.
  await Promise.all([
    call<{ sinks?: Sink[] }>("QueryService", "ListSinks")
      .then((r) => { state.sinks = r.sinks ?? []; state.sinksError = ""; })
      .catch((e) => { state.sinksError = e instanceof ConnectError && e.code === "unimplemented" ? "" : describe(e); }),
    call<{ panels?: typeof state.panels }>("QueryService", "ListPanels")
      .then((r) => { state.panels = r.panels ?? []; })
      .catch((e) => { if (e instanceof ConnectError && e.code === "unimplemented") state.hidden.add("/panels"); }),
  ]);
  state.started = true;
  renderPage();
}

// The search palette: "/" or Ctrl-K (Cmd-K) opens it; a text with "=" is a
// label selector, anything else part of a name; Enter opens the first match.
function palette(): void {
  if (signedOut()) return;
  document.querySelector(".palette-box")?.remove();
  const input = h("input", { class: "palette", placeholder: "search objects (a name, or a selector such as team=web)", "aria-label": "search objects" }) as HTMLInputElement;
  const list = h("ul", { class: "matches" });
  const dialog = h("div", { class: "palette-box", role: "dialog", "aria-label": "search" }, input, list);
  const close = () => dialog.remove();
  let found: { objects?: ObjectStatus[] } = {};
  let seq = 0;
  const search = async () => {
    const text = input.value.trim();
    const mine = ++seq;
    if (!text) { found = {}; replace(list); return; }
    try {
      const filter = text.includes("=") || text.startsWith("!") ? { selector: text } : { text };
      const r = await source.status({ filter, sort: "severity", reverse: false, offset: 0, limit: 20 });
      if (mine !== seq) return;
      found = r;
      replace(list, ...(r.objects ?? []).map((o) => h("li", {}, h("a", { href: objectHref(o) },
        h("span", { class: `badge s-${stateOf(o)}` }, stateLabel(stateOf(o))), " ", `${o.realm ? o.realm + ": " : ""}${objectName(o)}`))));
    } catch (e) {
      if (mine === seq) replace(list, h("li", { class: "error" }, describe(e)));
    }
  };
  let typing: number | undefined;
  on(input, "input", () => { clearTimeout(typing); typing = window.setTimeout(() => void search(), 120); });
  on(input, "keydown", async (ev) => {
    if (ev.key === "Escape") close();
    if (ev.key === "Enter") {
      clearTimeout(typing);
      await search();
      const m = found.objects?.[0];
      if (m) location.hash = objectHref(m);
      close();
    }
  });
  on(list, "click", close);
  document.body.appendChild(dialog);
  input.focus();
}

document.addEventListener("keydown", (ev) => {
  const t = ev.target as HTMLElement;
  const typing = t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement;
  if ((ev.key === "/" && !typing) || (ev.key.toLowerCase() === "k" && (ev.ctrlKey || ev.metaKey))) {
    ev.preventDefault();
    palette();
  }
});

window.addEventListener("orvel-missing", (ev) => {
  state.hidden.add((ev as CustomEvent<string>).detail);
  location.hash = "#/overview";
});

window.addEventListener("hashchange", () => {
  // Filters written in place by a list change the hash without a new view.
  if (location.hash === mountedHash) return;
  renderPage();
});

applyTheme();
setInterval(() => { if (!signedOut()) void refresh(); }, 5000);
void start();
