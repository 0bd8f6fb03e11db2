// SPDX-License-Identifier: ISC
// The wasm block path's cost, measured as bench/bench_audio_path.cpp's
// Block/<impl>/<block>/8 measures the native one: processReplacing on a
// 220 Hz sawtooth at 44.1 kHz with eight held notes (a spread chord at
// velocity 100), in blocks of `block`; the best of `repetitions` runs of
// `seconds` of audio each. Runs under node and in the audio worklet, whose
// scope may have no performance.now (then Date.now, over longer runs).

const kRate = 44100;
const kChord = [48, 52, 55, 60, 64, 67, 72, 76];

// With capture "pitch", the page's own capture that follows the pitch (with
// steady drift and the gate) instead.
export function benchBlockPath(
  module,
  { block = 256, seconds = 10, repetitions = 5, capture = "peaks" } = {},
) {
  const now = globalThis.performance ? () => globalThis.performance.now() : () => Date.now();
  const saw = new Float32Array(kRate + block);
  for (let i = 0; i < saw.length; ++i) {
    saw[i] = Math.fround(0.8 * (((i * 220) / kRate) % 1) - 0.4);
  }
  const morvel = module.create(kRate);
  if (capture !== "pitch") {
    // The VST 2 plug-in's pace, as the native benchmark runs it.
    morvel.setSteadyDrift(false);
    morvel.setGate(-120);
    morvel.setCapture(false);
  }
  for (const note of kChord) {
    morvel.queueMidi(0, 0x90, note, 100);
  }
  morvel.fresh();
  morvel.input[0] = 0;
  morvel.process(1);
  const frames = Math.round((seconds * kRate) / block) * block;
  let best = Infinity;
  let position = 0;
  for (let r = 0; r < repetitions; ++r) {
    const t0 = now();
    for (let done = 0; done < frames; done += block) {
      morvel.input.set(saw.subarray(position, position + block));
      morvel.process(block);
      position = (position + block) % kRate;
    }
    best = Math.min(best, ((now() - t0) * 1e6) / frames);
  }
  morvel.destroy();
  return {
    block,
    capture,
    voices: kChord.length,
    nsPerSample: best,
    realtime: 1e9 / (best * kRate),
  };
}
