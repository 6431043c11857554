// Decodes and encodes fixtures with @bufbuild/protobuf, a second
// implementation of the protobuf wire forms, over the schema's descriptor set.
//
//   node crosscheck.js <node_modules dir> <descriptor set> <request.json>
//
// The request is a JSON list of {"type", "wire" (base64), "json"}. For each
// entry the answer on standard output holds "json", the decoded wire form
// as JSON with default options, and "wire", the entry's JSON read strictly
// and encoded (base64); or "error".
'use strict';

const fs = require('fs');
const {createRequire} = require('module');
const path = require('path');

function main() {
  const [modules, descriptorSet, requestPath] = process.argv.slice(2);
  // Resolved as from beside the folder, so that the package's exports apply.
  const load = createRequire(path.join(path.dirname(modules), 'crosscheck.js'));
  const pb = load('@bufbuild/protobuf');
  const wkt = load('@bufbuild/protobuf/wkt');
  const set = pb.fromBinary(wkt.FileDescriptorSetSchema, fs.readFileSync(descriptorSet));
  const registry = pb.createFileRegistry(set);
  const request = JSON.parse(fs.readFileSync(requestPath, 'utf8'));
  const out = request.map((entry) => {
    try {
      const schema = registry.getMessage(entry.type);
      if (!schema) return {error: 'no message type ' + entry.type};
      const decoded = pb.fromBinary(schema, Buffer.from(entry.wire, 'base64'));
      const read = pb.fromJson(schema, JSON.parse(entry.json), {registry});
      return {
        json: JSON.stringify(pb.toJson(schema, decoded, {registry})),
        wire: Buffer.from(pb.toBinary(schema, read)).toString('base64'),
      };
    } catch (err) {
      return {error: String(err && err.message || err)};
    }
  });
  process.stdout.write(JSON.stringify(out));
}

try {
  main();
} catch (err) {
  process.stderr.write(String(err && err.stack || err) + '\n');
  process.exit(2);
}
