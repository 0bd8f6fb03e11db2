// The web module under node: plays the host check's fixed session through
// morvel.wasm (web/page/fixed-session.js, the same driver the page's worklet
// runs) and prints its hash as the host check does; with --bench, the block
// path's cost too.
//   node web/tests/node-check.mjs PAGE_DIR [--bench]
import { readFile } from "node:fs/promises";
import path from "node:path";
import process from "node:process";
import { pathToFileURL } from "node:url";

const [pageDir, option] = process.argv.slice(2);
if (!pageDir || (option && option !== "--bench")) {
  console.error("usage: node web/tests/node-check.mjs PAGE_DIR [--bench]");
  process.exit(2);
}
const load = (name) => import(pathToFileURL(path.resolve(pageDir, name)).href);
const { loadMorvel } = await load("morvel.js");
const { playFixedSession, kSessionLength } = await load("fixed-session.js");
const module = await loadMorvel(await readFile(path.join(pageDir, "morvel.wasm")));
console.log(`output-hash ${playFixedSession(module)} samples ${kSessionLength}`);
console.log(`own-output-hash ${playFixedSession(module, { own: true })} samples ${kSessionLength}`);
if (option === "--bench") {
  const { benchBlockPath } = await load("bench.js");
  for (const capture of ["peaks", "pitch"]) {
    for (const block of [128, 256]) {
      const r = benchBlockPath(module, { block, seconds: 5, capture });
      console.log(
        `bench node ${capture} block ${block} voices ${r.voices}: ` +
          `${r.nsPerSample.toFixed(1)} ns/sample, ${Math.round(r.realtime)}x real time`,
      );
    }
  }
}
