// SPDX-License-Identifier: ISC
// The instrument in morvel.wasm, behind a small class: used by the audio
// worklet (morvel-processor.js), by the page's tests in the browser and by
// the web stage under node. Plain JavaScript module, no dependencies.

// The WASI functions the module imports (its C library's output to files,
// which the instrument never calls): each answers "not supported".
const kNoSystem = 52;  // WASI's ENOSYS
const wasiImports = {
  wasi_snapshot_preview1: new Proxy({}, { get: () => () => kNoSystem }),
};

export const Parameter = Object.freeze({ dynamics: 0, decay: 1 });

// The renderer's demo voices, in the order morvel_demo_voice numbers them.
export const demoVoices = Object.freeze(["soft sine", "bright saw", "hollow square"]);

// Instantiates the module from its bytes (or a compiled WebAssembly.Module).
export async function loadMorvel(bytesOrModule) {
  const { instance } =
    bytesOrModule instanceof WebAssembly.Module
      ? { instance: await WebAssembly.instantiate(bytesOrModule, wasiImports) }
      : await WebAssembly.instantiate(bytesOrModule, wasiImports);
  instance.exports._initialize();
  return new MorvelModule(instance.exports);
}

// The same, compiled and instantiated at once: for the audio worklet's
// constructor, which cannot wait.
export function loadMorvelSync(bytes) {
  const instance = new WebAssembly.Instance(new WebAssembly.Module(bytes), wasiImports);
  instance.exports._initialize();
  return new MorvelModule(instance.exports);
}

export class MorvelModule {
  constructor(exports) {
    this.exports = exports;
  }

  // A new instrument at `rate` Hz. Allocates: not on the audio thread's
  // per-block path.
  create(rate) {
    return new Morvel(this.exports, rate);
  }
}

// One instrument. The views of its buffers are made again whenever the
// module's memory grows (which detaches the old ones).
export class Morvel {
  constructor(exports, rate) {
    this.x = exports;
    this.handle = exports.morvel_create(rate);
    if (this.handle === 0) {
      throw new Error("morvel: out of memory");
    }
    this.rate = rate;
    this.tableSize = exports.morvel_table_size();
    this.maxFrames = 4096;
    this.views();
  }

  views() {
    const buffer = this.x.memory.buffer;
    this.buffer = buffer;
    this.input = new Float32Array(buffer, this.x.morvel_input(this.handle), this.maxFrames);
    this.output = new Float32Array(buffer, this.x.morvel_output(this.handle), this.maxFrames);
    this.table = new Float32Array(buffer, this.x.morvel_table(this.handle), this.tableSize);
    this.defaultTable = new Float32Array(
      buffer,
      this.x.morvel_default_table(this.handle),
      this.tableSize,
    );
  }

  // Makes sure the views are current (after anything that may allocate).
  fresh() {
    if (this.buffer !== this.x.memory.buffer) {
      this.views();
    }
    return this;
  }

  // 0..1, as a plug-in host passes it.
  setParameter(index, value) {
    this.x.morvel_set_parameter(this.handle, index, value);
  }

  getParameter(index) {
    return this.x.morvel_get_parameter(this.handle, index);
  }

  // The value and its unit as the plug-in displays them, e.g. "0.500" and "s".
  display(index) {
    const text = this.text(this.x.morvel_parameter_display(this.handle, index)).trim();
    const unit = this.text(this.x.morvel_parameter_label(this.handle, index)).trim();
    return { text, unit };
  }

  text(pointer) {
    const bytes = new Uint8Array(this.x.memory.buffer, pointer, 64);
    const end = bytes.indexOf(0);
    return String.fromCharCode(...bytes.subarray(0, end < 0 ? bytes.length : end));
  }

  setSteadyDrift(on) {
    this.x.morvel_set_steady_drift(this.handle, on ? 1 : 0);
  }

  setGate(decibels) {
    this.x.morvel_set_gate(this.handle, decibels);
  }

  // true: one cycle per period of the input's pitch; false: at the peaks.
  setCapture(pitch) {
    this.x.morvel_set_capture(this.handle, pitch ? 1 : 0);
  }

  setFollow(milliseconds) {
    this.x.morvel_set_follow(this.handle, milliseconds);
  }

  // Hold: nothing captured, nothing drifts, the table stays as it is.
  setHold(on) {
    this.x.morvel_set_hold(this.handle, on ? 1 : 0);
  }

  // Makes a single cycle (256 to 4096 finite samples) the table, resampled
  // as the programs load a table file; false, and the table stays, for
  // anything else.
  loadCycle(samples) {
    if (samples.length > this.x.morvel_longest_cycle()) {
      return false;
    }
    const cycle = new Float32Array(
      this.x.memory.buffer,
      this.x.morvel_cycle(this.handle),
      this.x.morvel_longest_cycle(),
    );
    cycle.set(samples);
    return this.x.morvel_load_cycle(this.handle, samples.length) !== 0;
  }

  // The table as a table file holds it: its period, a copy.
  tablePeriod() {
    return this.fresh().table.slice(0, this.x.morvel_table_file_length());
  }

  // The clean voices (on from the start), their attack in ms and pitch
  // bend's range in semitones.
  setCleanVoices(on) {
    this.x.morvel_set_clean_voices(this.handle, on ? 1 : 0);
  }

  setAttack(ms) {
    this.x.morvel_set_attack(this.handle, ms);
  }

  setBendRange(semitones) {
    this.x.morvel_set_bend_range(this.handle, semitones);
  }

  // A MIDI message for the next block at `frame`; false when the queue is full.
  queueMidi(frame, status, data1 = 0, data2 = 0) {
    return this.x.morvel_queue_midi(this.handle, frame, status, data1, data2) !== 0;
  }

  // Plays `frames` from this.input into this.output (adding when `add`).
  process(frames, add = false) {
    this.x.morvel_process(this.handle, frames, add ? 1 : 0);
  }

  inputPitch() {
    return this.x.morvel_input_pitch(this.handle);
  }

  voicesSounding() {
    return this.x.morvel_voices_sounding(this.handle);
  }

  // One second of a built-in voice (demoVoices), a copy; null for none.
  // The first call allocates.
  demoVoice(voice) {
    const pointer = this.x.morvel_demo_voice(this.handle, voice);
    if (pointer === 0) {
      return null;
    }
    const length = this.x.morvel_demo_voice_length(this.handle);
    return new Float32Array(this.x.memory.buffer, pointer, length).slice();
  }

  destroy() {
    this.x.morvel_destroy(this.handle);
    this.handle = 0;
  }
}

