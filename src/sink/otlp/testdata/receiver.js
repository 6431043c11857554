// An OTLP/HTTP receiver for tests: decodes each body with the generated
// decoders of @opentelemetry/otlp-transformer, appends it as one JSON line
// to <dir>/requests.jsonl and answers the status written in <dir>/status
// (200 when there is none). Like the collector's own server, it redirects a
// path with "//" to its clean form and answers 404 for any other path.
//   node receiver.js <node_modules> <port> <dir>
"use strict";
const fs = require("fs");
const http = require("http");
const path = require("path");
const [modules, port, dir] = process.argv.slice(2);
const root = require(path.join(modules, "@opentelemetry/otlp-transformer/build/src/generated/root.js"));
const v1 = root.opentelemetry.proto.collector;
const types = {
  "/v1/metrics": v1.metrics.v1.ExportMetricsServiceRequest,
  "/v1/logs": v1.logs.v1.ExportLogsServiceRequest,
};
http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const type = types[req.url];
    let status = 200;
    try { status = parseInt(fs.readFileSync(path.join(dir, "status"), "utf8"), 10); } catch (e) {}
    let record;
    if (!type) {
      record = { path: req.url, error: "unknown path" };
      status = 404;
      if (req.url.includes("//")) {
        status = 301;
        res.setHeader("Location", req.url.replace(/\/+/g, "/"));
      }
    } else {
      try {
        const msg = type.decode(Buffer.concat(chunks));
        record = { path: req.url, contentType: req.headers["content-type"],
                   body: type.toObject(msg, { longs: String, defaults: false }) };
      } catch (e) {
        record = { path: req.url, error: String(e) };
      }
    }
    fs.appendFileSync(path.join(dir, "requests.jsonl"), JSON.stringify(record) + "\n");
    res.writeHead(status, { "Content-Type": "text/plain" });
    res.end("answer " + status);
  });
}).listen(Number(port), "127.0.0.1");
