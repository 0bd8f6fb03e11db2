// SPDX-License-Identifier: ISC
// Runs a WebAssembly command (a test program of the wasm32 build) under
// node's WASI with the arguments and environment given and the current
// folder readable and writable, and exits with its status: ctest's emulator
// for that build.
//   node cross/wasi-run.mjs PROGRAM.wasm [ARGUMENTS...]
import { readFile } from "node:fs/promises";
import { WASI } from "node:wasi";
import process from "node:process";

const [program, ...args] = process.argv.slice(2);
if (!program) {
  console.error("usage: node cross/wasi-run.mjs PROGRAM.wasm [ARGUMENTS...]");
  process.exit(2);
}
const wasi = new WASI({
  version: "preview1",
  args: [program, ...args],
  env: process.env,
  preopens: { ".": process.cwd(), "/": "/" },
  returnOnExit: true,
});
let module;
try {
  module = await WebAssembly.compile(await readFile(program));
} catch (error) {
  console.error(`wasi-run: ${program}: ${error.message}`);
  process.exit(2);
}
const instance = await WebAssembly.instantiate(module, wasi.getImportObject());
process.exitCode = wasi.start(instance);
