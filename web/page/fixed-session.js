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
// and answers the hash as 16 hex digits, as the host check prints it.
export function playFixedSession(module) {
  const morvel = module.create(kSampleRate);
  // As the VST 2 plug-in plays: one drift step per block without a cycle, no
  // gate, its own voices.
  morvel.setSteadyDrift(false);
  morvel.setGate(-120);
  morvel.setCleanVoices(false);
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
      morvel.queueMidi(time - position, status, data1, data2);
      ++events;
    }
    morvel.fresh();
    for (let i = 0; i < length; ++i) {
      morvel.input[i] = inputSample(position + i);
    }
    const add = block % 3 === 2;
    morvel.output.fill(add ? 0 : 12345, 0, length);
    morvel.process(length, add);
    hash.addBytes(new Uint8Array(morvel.output.buffer, morvel.output.byteOffset, length * 4));
    position += length;
  }
  morvel.destroy();
  return hash.hex();
}
