// Calls the echo service with @connectrpc/connect-node over each of its
// transports, with the schema loaded from the descriptor set at run time.
//
//   node connect_client.js <node_modules dir> <descriptor set> <base URL>
//
// Prints a JSON list with one entry per transport: the Echo answer's text,
// its "Set-Cookie" values and "x-answer" trailer, and the Fail call's error
// (code number, message, the FailDetail reasons); or "error".
'use strict';

const fs = require('fs');
const {createRequire} = require('module');
const path = require('path');

async function main() {
  const [modules, descriptorSet, baseUrl] = process.argv.slice(2);
  const load = createRequire(path.join(path.dirname(modules), 'connect_client.js'));
  const pb = load('@bufbuild/protobuf');
  const wkt = load('@bufbuild/protobuf/wkt');
  const {createClient, ConnectError} = load('@connectrpc/connect');
  const node = load('@connectrpc/connect-node');
  const registry =
      pb.createFileRegistry(pb.fromBinary(wkt.FileDescriptorSetSchema, fs.readFileSync(descriptorSet)));
  const service = registry.getService('orvel.test.EchoService');
  const detail = registry.getMessage('orvel.test.FailDetail');

  const transports = {
    'connect-json-http1': node.createConnectTransport({baseUrl, httpVersion: '1.1'}),
    'connect-binary-http1': node.createConnectTransport({baseUrl, httpVersion: '1.1', useBinaryFormat: true}),
    'connect-json-http2': node.createConnectTransport({baseUrl, httpVersion: '2'}),
    'connect-binary-http2': node.createConnectTransport({baseUrl, httpVersion: '2', useBinaryFormat: true}),
    'grpc-http2': node.createGrpcTransport({baseUrl}),
    'grpcweb-http1': node.createGrpcWebTransport({baseUrl, httpVersion: '1.1'}),
    'grpcweb-http2': node.createGrpcWebTransport({baseUrl, httpVersion: '2'}),
  };
  const out = [];
  for (const [name, transport] of Object.entries(transports)) {
    const entry = {transport: name};
    try {
      const client = createClient(service, transport);
      let cookies = [], answer = null;
      const res = await client.echo({text: 'hi ' + name, payload: new Uint8Array(2048).fill(7)}, {
        onHeader: (h) => { cookies = h.getSetCookie(); },
        onTrailer: (t) => { answer = t.get('x-answer'); },
      });
      entry.echo = {text: res.text, payload: res.payload.length, cookies, answer};
      try {
        await client.fail({code: 9, message: 'not now', detail: 'busy'});
        entry.fail = {code: 0};
      } catch (e) {
        const err = ConnectError.from(e);
        entry.fail = {code: err.code, message: err.rawMessage,
                      reasons: err.findDetails(detail).map((d) => d.reason)};
      }
    } catch (e) {
      entry.error = String(e && e.stack || e);
    }
    out.push(entry);
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => { process.stderr.write(String(e && e.stack || e)); process.exit(1); });
