// SPDX-License-Identifier: ISC
// A WAV file of 32-bit float samples, mono, as a Blob: the recording keeps
// the instrument's output bits.
export function wavBlob(chunks, rate) {
  const frames = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
  const header = new DataView(new ArrayBuffer(44));
  const text = (at, s) => [...s].forEach((c, i) => header.setUint8(at + i, c.charCodeAt(0)));
  const kFloat = 3;
  const bytes = frames * 4;
  text(0, "RIFF");
  header.setUint32(4, 36 + bytes, true);
  text(8, "WAVE");
  text(12, "fmt ");
  header.setUint32(16, 16, true);
  header.setUint16(20, kFloat, true);
  header.setUint16(22, 1, true);  // channels
  header.setUint32(24, rate, true);
  header.setUint32(28, rate * 4, true);  // bytes per second
  header.setUint16(32, 4, true);  // bytes per frame
  header.setUint16(34, 32, true);  // bits per sample
  text(36, "data");
  header.setUint32(40, bytes, true);
  // Samples are little-endian on every platform the page runs on; written
  // through a DataView anyway so that the file is right everywhere.
  const body = new DataView(new ArrayBuffer(bytes));
  let at = 0;
  for (const chunk of chunks) {
    for (let i = 0; i < chunk.length; ++i, at += 4) {
      body.setFloat32(at, chunk[i], true);
    }
  }
  return new Blob([header, body], { type: "audio/wav" });
}

// A table file: the table's period as a single-cycle WAV, mono 32-bit float
// at 44.1 kHz, as the programs write it (--save-table).
export const kTableFileRate = 44100;
export function tableWavBlob(period) {
  return wavBlob([period], kTableFileRate);
}

// The samples of a WAV file (PCM of 8 to 32 bits, or 32/64-bit float; the
// channels mixed to one) and its rate. Throws an Error saying why for
// anything else.
export function readWav(arrayBuffer) {
  const view = new DataView(arrayBuffer);
  const text = (at) => String.fromCharCode(...new Uint8Array(arrayBuffer, at, 4));
  if (view.byteLength < 12 || text(0) !== "RIFF" || text(8) !== "WAVE") {
    throw new Error("not a WAV file");
  }
  let format = null;
  let data = null;
  for (let at = 12; at + 8 <= view.byteLength; ) {
    const id = text(at);
    const size = view.getUint32(at + 4, true);
    if (id === "fmt ") {
      let code = view.getUint16(at + 8, true);
      if (code === 0xfffe && size >= 26) {
        code = view.getUint16(at + 32, true);  // the extensible format's subformat
      }
      format = {
        code,
        channels: view.getUint16(at + 10, true),
        rate: view.getUint32(at + 12, true),
        bits: view.getUint16(at + 22, true),
      };
    } else if (id === "data") {
      data = { at: at + 8, size: Math.min(size, view.byteLength - at - 8) };
    }
    at += 8 + size + (size % 2);
  }
  if (!format || !data) {
    throw new Error("a WAV file without its format or its samples");
  }
  const { code, channels, bits } = format;
  const bytes = bits / 8;
  const kPcm = 1;
  const kFloat = 3;
  const read =
    code === kFloat && bits === 32 ? (at) => view.getFloat32(at, true)
    : code === kFloat && bits === 64 ? (at) => view.getFloat64(at, true)
    : code === kPcm && bits === 8 ? (at) => (view.getUint8(at) - 128) / 128
    : code === kPcm && bits === 16 ? (at) => view.getInt16(at, true) / 32768
    : code === kPcm && bits === 24 ? (at) => ((view.getInt32(at - 1, true) >> 8) / 8388608)
    : code === kPcm && bits === 32 ? (at) => view.getInt32(at, true) / 2147483648
    : null;
  if (!read || channels < 1) {
    throw new Error(`a WAV encoding the page does not read (format ${code}, ${bits} bits)`);
  }
  const frames = Math.floor(data.size / (bytes * channels));
  const samples = new Float32Array(frames);
  for (let f = 0; f < frames; ++f) {
    let sum = 0;
    for (let c = 0; c < channels; ++c) {
      sum += read(data.at + (f * channels + c) * bytes);
    }
    samples[f] = sum / channels;
  }
  return { samples, rate: format.rate };
}

// Why `samples` cannot become a table, as the programs say it, or "" when
// they can: a single cycle has 256 to 4096 finite samples.
export const kShortestCycle = 256;
export const kLongestCycle = 4096;
export function cycleProblem(samples) {
  if (samples.length === 0) {
    return "it holds no samples";
  }
  if (samples.length < kShortestCycle || samples.length > kLongestCycle) {
    return `${samples.length} samples are not a single cycle (one has ${kShortestCycle} to ${kLongestCycle} samples)`;
  }
  const bad = samples.findIndex((v) => !Number.isFinite(v));
  return bad >= 0 ? `sample ${bad} is not a finite number` : "";
}
