// A generated site for the console's tests and bench: hosts with ten
// passive services each, two switches down with ten hosts behind each, and
// a scattering of service problems.
//   node site.mjs cue <hosts>        prints the hosts as CUE (package orvel)
// feed(url, headers, hosts) submits the results through the API.

import { fileURLToPath } from "node:url";

const SERVICES = ["ping", "http", "https", "ssh", "disk", "load", "memory", "ntp", "dns", "smtp"];
const TEAMS = ["web", "db", "net", "mail"];

export const switches = ["sw-01", "sw-02"];
const pad = (n) => String(n).padStart(4, "0");

// Host i (0-based): the two switches first, then h-0001 ...; hosts 2..21
// sit behind the switches, ten each.
export function hostName(i) { return i < 2 ? switches[i] : `h-${pad(i - 1)}`; }
export function parentOf(i) { return i >= 2 && i < 22 ? switches[i < 12 ? 0 : 1] : ""; }

export function siteCUE(hosts) {
  const out = ["hosts: {"];
  for (let i = 0; i < hosts; i++) {
    const name = hostName(i), parent = parentOf(i);
    const team = i < 2 ? "net" : TEAMS[i % TEAMS.length];
    out.push(`\t"${name}": {`, `\t\taddress: "10.${(i >> 8) & 255}.${i & 255}.1"`);
    if (parent) out.push(`\t\tparents: ["${parent}"]`);
    out.push(`\t\tlabels: {team: "${team}", env: "${i % 5 === 0 ? "dev" : "prod"}", rack: "r${i % 12}"}`,
      `\t\tcheck: {type: "passive", freshness_threshold: "48h", max_attempts: 1}`, "\t\tservices: {");
    for (const s of SERVICES) {
      out.push(`\t\t\t${s}: {labels: {team: "${team}", svc: "${s}"}, check: {type: "passive", freshness_threshold: "48h", max_attempts: 3}}`);
    }
    out.push("\t\t}", "\t}");
  }
  out.push("}");
  return out.join("\n") + "\n";
}

// The status of each object as the feed gives it: [status, output, times].
export function resultOf(i, s) {
  const host = s === undefined;
  if (host) {
    if (i < 2) return ["STATUS_CRITICAL", "PING CRITICAL - Packet loss = 100%", 1];
    if (parentOf(i)) return ["STATUS_CRITICAL", "PING CRITICAL - Host unreachable", 1];
    return ["STATUS_OK", `PING OK - Packet loss = 0%, RTA = ${(0.3 + (i % 7) / 10).toFixed(2)} ms`, 1];
  }
  const k = i * SERVICES.length + s;
  if (i < 22) return ["STATUS_CRITICAL", `${SERVICES[s].toUpperCase()} CRITICAL - no route to host`, 3];
  if (k % 97 === 0) return ["STATUS_UNKNOWN", `${SERVICES[s].toUpperCase()} UNKNOWN - plugin timed out`, 3];
  if (k % 37 === 0) return ["STATUS_CRITICAL", `${SERVICES[s].toUpperCase()} CRITICAL - connection refused\nretried 3 times`, 3];
  if (k % 41 === 0) return ["STATUS_CRITICAL", `${SERVICES[s].toUpperCase()} CRITICAL - response time 9.8s`, 1];
  if (k % 23 === 0) return ["STATUS_WARNING", `${SERVICES[s].toUpperCase()} WARNING - response time 2.4s`, 3];
  return ["STATUS_OK", `${SERVICES[s].toUpperCase()} OK - response time 0.04${s}s`, 1];
}

function results(hosts, round) {
  const out = [];
  for (let i = 0; i < hosts; i++) {
    const [status, output, times] = resultOf(i);
    if (round < times) out.push({ object: { host: { name: hostName(i) } }, status, output });
    for (let s = 0; s < SERVICES.length; s++) {
      const [st, text, n] = resultOf(i, s);
      if (round < n) {
        out.push({ object: { service: { host: hostName(i), name: SERVICES[s] } }, status: st, output: text,
          perfdata: `time=${st === "STATUS_OK" ? "0.04" : "2.4"}s;1;3;0; size=${512 + s}B` });
      }
    }
  }
  return out;
}

// Submits every result: hosts first (so that reachability settles), then
// the services; three rounds turn repeated problems hard.
export async function feed(url, headers, hosts, rounds = 3) {
  for (let round = 0; round < rounds; round++) {
    const all = results(hosts, round);
    for (let at = 0; at < all.length; at += 2000) {
      const resp = await fetch(`${url}orvel.v1.CommandService/ProcessCheckResults`, {
        method: "POST", headers: { "Content-Type": "application/json", ...headers },
        body: JSON.stringify({ results: all.slice(at, at + 2000) }),
      });
      if (!resp.ok) throw new Error(`ProcessCheckResults: ${resp.status} ${await resp.text()}`);
    }
  }
}

export const servicesPerHost = SERVICES.length;

if (process.argv[1] === fileURLToPath(import.meta.url) && process.argv[2] === "cue") {
  process.stdout.write(siteCUE(Number(process.argv[3] ?? 300)));
}
