// SPDX-License-Identifier: ISC
// The web module under node: plays the host check's fixed session through
// morvel.wasm (web/page/fixed-session.js, the same driver the page's worklet
// runs) and prints its hash as the host check does; checks the kept timbre
// (hold, the table saved as the page downloads it and loaded back, the
// refusals); with --bench, the block path's cost too.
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

// ---- the kept timbre ------------------------------------------------------------
const { cycleProblem, readWav, tableWavBlob } = await load("wav.js");
const failures = [];
const expect = (ok, what) => {
  if (!ok) {
    failures.push(what);
  }
};
const kRate = 44100;
const morvel = module.create(kRate);
const play = (hz, seconds, shape) => {
  const blocks = Math.floor((seconds * kRate) / 256);
  for (let b = 0; b < blocks; ++b) {
    for (let i = 0; i < 256; ++i) {
      morvel.fresh().input[i] = 0.5 * shape(((b * 256 + i) * hz / kRate) % 1);
    }
    morvel.process(256);
  }
};
const saw = (p) => 1 - 2 * p;
const square = (p) => (p < 0.5 ? 1 : -1);
const sameBits = (a, b) =>
  a.length === b.length &&
  new Uint32Array(a.buffer, a.byteOffset, a.length).every(
    (v, i) => v === new Uint32Array(b.buffer, b.byteOffset, b.length)[i],
  );
play(147, 0.5, saw);
const held = morvel.fresh().table.slice();
morvel.setHold(true);
play(331, 0.5, square);
play(0, 1.0, () => 0);
expect(sameBits(held, morvel.fresh().table), "hold keeps the table through a square and silence");
morvel.setHold(false);
play(331, 0.3, square);
expect(!sameBits(held, morvel.fresh().table), "let go, the square is captured");

const bytesOf = async (blob) => new Uint8Array(await blob.arrayBuffer());
const saved = await bytesOf(tableWavBlob(morvel.tablePeriod()));
const { samples } = readWav(saved.buffer);
expect(samples.length === 1024 && cycleProblem(samples) === "", "a saved table reads back");
expect(morvel.loadCycle(samples), "a saved table loads");
const again = await bytesOf(tableWavBlob(morvel.tablePeriod()));
expect(saved.length === again.length && saved.every((b, i) => b === again[i]),
  "save, load and save again give the same bytes");

const before = morvel.fresh().table.slice();
const nan = new Float32Array(600).fill(0.1);
nan[17] = NaN;
for (const [what, cycle] of [
  ["no samples", new Float32Array(0)],
  ["255 samples", new Float32Array(255)],
  ["4097 samples", new Float32Array(4097)],
  ["a NaN", nan],
]) {
  expect(cycleProblem(cycle) !== "", `the page tells why ${what} is no table`);
  expect(!morvel.loadCycle(cycle), `${what} is refused`);
}
expect(sameBits(before, morvel.fresh().table), "the refusals leave the table");
let notWav = "";
try {
  readWav(new TextEncoder().encode("this is text, not a wave").buffer);
} catch (error) {
  notWav = error.message;
}
expect(notWav === "not a WAV file", "a file that is not a WAV is refused");
morvel.destroy();
if (failures.length > 0) {
  console.error(`kept timbre: failed: ${failures.join("; ")}`);
  process.exit(1);
}
console.log("kept timbre: hold, table save, load and refusals as the programs have them");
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
