// A QueryService server made with @connectrpc/connect-node, the schema
// loaded from the descriptor set at run time: GetServerInfo answers
// {version: "connect-node", authEnabled: true}; ListStatus fails with
// failed_precondition and a ConfigDiagnostics detail; every other
// procedure is left to the library (unimplemented).
//
//   node connect_server.js <node_modules dir> <descriptor set> <port file>
//
// Listens on 127.0.0.1 with a free port and writes the port to the port
// file once it accepts calls.
'use strict';

const fs = require('fs');
const http = require('http');
const {createRequire} = require('module');
const path = require('path');

const [modules, descriptorSet, portFile] = process.argv.slice(2);
const load = createRequire(path.join(path.dirname(modules), 'connect_server.js'));
const pb = load('@bufbuild/protobuf');
const wkt = load('@bufbuild/protobuf/wkt');
const {Code, ConnectError} = load('@connectrpc/connect');
const {connectNodeAdapter} = load('@connectrpc/connect-node');

const registry =
    pb.createFileRegistry(pb.fromBinary(wkt.FileDescriptorSetSchema, fs.readFileSync(descriptorSet)));
const service = registry.getService('orvel.v1.QueryService');
const diagnostics = registry.getMessage('orvel.v1.ConfigDiagnostics');

const handler = connectNodeAdapter({
  routes: (router) => {
    router.service(service, {
      getServerInfo: async () => ({version: 'connect-node', authEnabled: true}),
      listStatus: async () => {
        throw new ConnectError('configuration does not load', Code.FailedPrecondition, undefined, [
          {desc: diagnostics,
           value: {diagnostics: [{message: 'unknown field', file: 'hosts.cue', line: 3, column: 7}]}},
        ]);
      },
    });
  },
});

const server = http.createServer(handler);
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
