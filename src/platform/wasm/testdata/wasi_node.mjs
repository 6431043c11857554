// node wasi_node.mjs DIR ; MODULE.wasm ARG... ; MODULE.wasm ARG... ...
// Runs each command module in turn under node:wasi as wasm-run does (the
// module path as program name, no environment, no preopened directories)
// and writes the standard output of case i to DIR/i.out and its exit status
// to DIR/i.status (1 when the module trapped).
import { WASI } from 'node:wasi';
import { closeSync, openSync, readFileSync, writeFileSync } from 'node:fs';

const [dir, ...rest] = process.argv.slice(2);
const cases = [];
for (const arg of rest) {
  if (arg === ';') cases.push([]);
  else cases[cases.length - 1].push(arg);
}
const stdin = openSync('/dev/null', 'r');
const stderr = openSync('/dev/null', 'w');
for (const [i, [file, ...args]] of cases.entries()) {
  const stdout = openSync(`${dir}/${i}.out`, 'w');
  const wasi = new WASI({
    version: 'preview1', args: [file, ...args], env: {}, returnOnExit: true, stdin, stdout, stderr,
  });
  let status;
  try {
    const module = await WebAssembly.compile(readFileSync(file));
    const instance = await WebAssembly.instantiate(module, wasi.getImportObject());
    status = wasi.start(instance) & 0xff;
  } catch (e) {
    status = 1;
  }
  closeSync(stdout);
  writeFileSync(`${dir}/${i}.status`, `${status}`);
}
