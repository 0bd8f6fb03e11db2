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
