// SPDX-License-Identifier: ISC
// Makes the built-in voices (the renderer's demo's, through morvel.wasm) in
// a worker of their own: summing their harmonics takes about a second, which
// neither the audio thread nor the page should wait for.
//   in:  { bytes, rate }    out: { voices: [Float32Array, ...] } or { error }
import { loadMorvel, demoVoices } from "./morvel.js";

self.onmessage = async ({ data: { bytes, rate } }) => {
  try {
    const morvel = (await loadMorvel(bytes)).create(rate);
    const voices = demoVoices.map((_, i) => morvel.demoVoice(i));
    self.postMessage({ voices }, voices.filter(Boolean).map((v) => v.buffer));
  } catch (error) {
    self.postMessage({ error: error.message });
  }
};
