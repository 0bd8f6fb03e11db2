// SPDX-License-Identifier: ISC
// The fixed session that the host checks play through every build of the
// plug-in (tests/host_check/fixed_session.h), played here through the web
// interface, in node and inside the page's audio worklet: the same input,
// MIDI phrase, block lengths, parameter changes and choice of adding or
// replacing, and the same FNV-1a hash of the output's bits. Everything is
// integer arithmetic, so equal hashes mean equal output bits.

export const kSampleRate = 44100;
export const kSessionLength = 3 * 16384;
const kBlockLengths = [1, 17, 64, 256, 511];
const kMaxEventsPerBlock = 32;
const kParameterChanges = [
  { block: 40, index: 1, value: 0.03 },
  { block: 90, index: 0, value: 0.8 },
  { block: 150, index: 1, value: 0.37 },
];

function blockLength(block, position) {
  return Math.min(kBlockLengths[block % kBlockLengths.length], kSessionLength - position);
}

// A sawtooth of about 220 Hz, then a square of about 330 Hz, at half scale.
export function inputSample(n) {
  const kSawStep = 21426299;
  const kSquareStep = 32139448;
  const kSwitchAt = kSessionLength / 2;
  if (n < kSwitchAt) {
    return Math.fround(Math.imul(n, kSawStep)) / 4294967296;
  }
  return Math.imul(n - kSwitchAt, kSquareStep) >>> 0 < 0x80000000 ? 0.375 : -0.375;
}

// Twelve overlapping notes, note-offs, a note-on of velocity 0, All Notes
// Off, two notes at one sample and one on the last sample; in the order the
// host check hands them over (which is not sorted by time).
export function midiPhrase() {
  const notes = [];
  for (let k = 0; k < 12; ++k) {
    const key = 45 + 4 * k;
    const velocity = 30 + 8 * k;
    notes.push([700 + 1499 * k, 0x90, key, velocity]);
    if (k % 3 === 1) {
      notes.push([700 + 1499 * k + 6000, 0x80, key, 64]);
    }
  }
  notes.push([26000, 0x90, 57, 0]);
  notes.push([30000, 0xb0, 123, 0]);
  notes.push([33001, 0x90, 69, 127]);
  notes.push([33001, 0x91, 76, 90]);
  notes.push([40000, 0x80, 69, 0]);
  notes.push([kSessionLength - 1, 0x90, 81, 100]);
  return notes;
}

// The offset at which a message is handed over in the block that starts at
// `position`: its own, but a controller's is the block's first frame, where
// the VST 2 plug-in acts on All Notes Off whatever its offset (the page acts
// at the offset given): so it ends the notes at the same sample in every
// build, as tests/host_check/fixed_session.h hands it over.
function deliveryOffset(time, status, position) {
  return (status & 0xf0) === 0xb0 ? 0 : time - position;
}

// FNV-1a, 64 bits, over the little-endian bytes of each sample, in two
// 32-bit halves (the prime is 2^40 + 0x1b3).
export class Fnv1a {
  constructor() {
    this.hi = 0xcbf29ce4;
    this.lo = 0x84222325;
  }

  addBytes(bytes) {
    let { hi, lo } = this;
    for (let i = 0; i < bytes.length; ++i) {
      lo ^= bytes[i];
      // (hi·2^32 + lo) × (2^40 + 0x1b3) mod 2^64
      const loProduct = (lo >>> 0) * 0x1b3;
      const carry = Math.floor(loProduct / 4294967296);
      const newLo = loProduct >>> 0;
      hi = (Math.imul(hi, 0x1b3) + carry + ((lo << 8) >>> 0)) >>> 0;
      lo = newLo;
    }
    this.hi = hi >>> 0;
    this.lo = lo >>> 0;
  }

  hex() {
    return this.hi.toString(16).padStart(8, "0") + this.lo.toString(16).padStart(8, "0");
  }
}

// Plays the session through a fresh instrument of `module` (a MorvelModule)
// and answers the hash as 16 hex digits, as the host check prints it. With
// `own`, as the page itself plays (steady drift, the gate at -60 dBFS, the
// capture that follows the pitch) and every block replacing, as
// own_session --capture pitch plays it natively.
export function playFixedSession(module, { own = false } = {}) {
  const morvel = module.create(kSampleRate);
  // Neither way plays the clean voices: the plain ones, as own_session and
  // the host check play them.
  morvel.setCleanVoices(false);
  if (!own) {
    // As the VST 2 plug-in plays: one drift step per block without a cycle,
    // no gate, cycles at the peaks.
    morvel.setSteadyDrift(false);
    morvel.setGate(-120);
    morvel.setCapture(false);
  }
  const phrase = midiPhrase();
  let nextNote = 0;
  const hash = new Fnv1a();
  let position = 0;
  for (let block = 0; position < kSessionLength; ++block) {
    const length = blockLength(block, position);
    for (const change of kParameterChanges) {
      if (change.block === block) {
        morvel.setParameter(change.index, change.value);
      }
    }
    let events = 0;
    while (
      nextNote < phrase.length &&
      phrase[nextNote][0] < position + length &&
      events < kMaxEventsPerBlock
    ) {
      const [time, status, data1, data2] = phrase[nextNote++];
      morvel.queueMidi(deliveryOffset(time, status, position), status, data1, data2);
      ++events;
    }
    morvel.fresh();
    for (let i = 0; i < length; ++i) {
      morvel.input[i] = inputSample(position + i);
    }
    const add = !own && block % 3 === 2;
    morvel.output.fill(add ? 0 : 12345, 0, length);
    morvel.process(length, add);
    hash.addBytes(new Uint8Array(morvel.output.buffer, morvel.output.byteOffset, length * 4));
    position += length;
  }
  morvel.destroy();
  return hash.hex();
}
