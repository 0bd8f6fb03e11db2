// SPDX-License-Identifier: ISC
// The instrument as an AudioWorkletProcessor: one Morvel per node, made from
// the module bytes the page passes (processorOptions.bytes), so the module
// is compiled in the worklet's scope and no SharedArrayBuffer is needed.
//
// process() runs on the audio thread once per render quantum: it fills the
// instrument's input from the node's input (the microphone) or from a loop
// the page posts (a dropped file, a built-in voice), hands over the MIDI due
// in the quantum at its frame, plays the block and copies the output. It
// allocates nothing but the snapshots it posts to the page (the table a few
// times a second, and recorded audio while recording).
import { loadMorvelSync, demoVoices } from "./morvel.js";
import { playFixedSession } from "./fixed-session.js";
import { benchBlockPath } from "./bench.js";

const kMaxScheduled = 4096;  // MIDI messages waiting at most
const kSnapshotSeconds = 1 / 30;  // how often the page gets the table
const kRecordChunk = 16384;  // samples per recorded chunk posted

class MorvelProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const { bytes } = options.processorOptions;
    this.module = loadMorvelSync(bytes);
    this.morvel = this.module.create(sampleRate);
    // Scheduled MIDI: [frame, status, data1, data2] in frame order; a frame
    // of -1 means "at the next quantum's start".
    this.events = new Float64Array(kMaxScheduled * 4);
    this.eventCount = 0;
    this.position = 0;  // frames played since the node was made
    this.loop = null;
    this.loopPosition = 0;
    this.recording = null;
    this.recorded = 0;
    this.nextSnapshot = 0;
    this.port.onmessage = (event) => this.receive(event.data);
    // A loop and scheduled messages may come with the options, so that they
    // are in place before the first quantum (an offline render starts at once).
    const { loop, schedule } = options.processorOptions;
    if (loop) {
      this.setSource({ kind: "loop", samples: loop });
    }
    for (const [frame, ...data] of schedule ?? []) {
      this.schedule(frame, data);
    }
    this.post({
      type: "ready",
      rate: sampleRate,
      voices: demoVoices,
      defaultTable: this.morvel.defaultTable.slice(),
      displays: [0, 1].map((index) => this.display(index)),
    });
  }

  post(message, transfer = []) {
    this.port.postMessage(message, transfer);
  }

  display(index) {
    return {
      index,
      value: this.morvel.getParameter(index),
      ...this.morvel.display(index),
    };
  }

  // Messages from the page, between quanta.
  receive(message) {
    switch (message.type) {
      case "midi":
        this.schedule(message.frame ?? -1, message.data);
        break;
      case "schedule":
        for (const [frame, ...data] of message.events) {
          this.schedule(frame, data);
        }
        break;
      case "parameter":
        this.morvel.setParameter(message.index, message.value);
        this.post({ type: "display", ...this.display(message.index) });
        break;
      case "capture":
        this.morvel.setCapture(message.pitch);
        this.morvel.setFollow(message.follow);
        break;
      case "source":
        this.setSource(message);
        break;
      case "record":
        this.setRecording(message.on);
        break;
      case "hold":
        this.morvel.setHold(message.on);
        this.post({ type: "hold", on: message.on });
        break;
      case "load-table":
        this.post({ type: "table-loaded", ok: this.morvel.loadCycle(message.samples), name: message.name });
        break;
      case "save-table":
        this.post({ type: "table-saved", table: this.morvel.tablePeriod() });
        break;
      case "session":
        // The host check's fixed session, through an instrument of its own.
        this.post({ type: "session", hash: playFixedSession(this.module) });
        break;
      case "bench":
        this.post({ type: "bench", ...benchBlockPath(this.module, message) });
        break;
      default:
        break;
    }
  }

  schedule(frame, [status, data1 = 0, data2 = 0]) {
    if (this.eventCount >= kMaxScheduled) {
      return;
    }
    // Insertion keeps frame order; messages "now" go before later ones.
    const at = frame < 0 ? this.position : frame;
    let i = this.eventCount;
    while (i > 0 && this.events[(i - 1) * 4] > at) {
      this.events.copyWithin(i * 4, (i - 1) * 4, i * 4);
      --i;
    }
    this.events.set([at, status, data1, data2], i * 4);
    ++this.eventCount;
  }

  setSource({ kind, samples }) {
    if (kind === "loop") {
      this.loop = samples && samples.length > 0 ? samples : null;
    } else {
      this.loop = null;
    }
    this.loopPosition = 0;
  }

  setRecording(on) {
    if (on && !this.recording) {
      this.recording = new Float32Array(kRecordChunk);
      this.recorded = 0;
    } else if (!on && this.recording) {
      this.flushRecording();
      this.recording = null;
      this.post({ type: "recorded", end: true, rate: sampleRate });
    }
  }

  flushRecording() {
    if (this.recorded > 0) {
      const chunk = this.recording.slice(0, this.recorded);
      this.post({ type: "recorded", samples: chunk }, [chunk.buffer]);
      this.recorded = 0;
    }
  }

  process(inputs, outputs) {
    const output = outputs[0];
    const out = output[0];
    if (!out) {
      return true;
    }
    const n = out.length;
    const morvel = this.morvel.fresh();
    const input = morvel.input;
    if (this.loop) {
      const loop = this.loop;
      let p = this.loopPosition;
      for (let i = 0; i < n; ++i) {
        input[i] = loop[p];
        p = p + 1 < loop.length ? p + 1 : 0;
      }
      this.loopPosition = p;
    } else if (inputs[0] && inputs[0][0]) {
      input.set(inputs[0][0]);
    } else {
      input.fill(0, 0, n);
    }
    // The messages due in this quantum, each at its frame.
    const end = this.position + n;
    let taken = 0;
    while (taken < this.eventCount && this.events[taken * 4] < end) {
      const e = taken * 4;
      const frame = Math.max(0, this.events[e] - this.position);
      morvel.queueMidi(frame, this.events[e + 1], this.events[e + 2], this.events[e + 3]);
      ++taken;
    }
    if (taken > 0) {
      this.events.copyWithin(0, taken * 4, this.eventCount * 4);
      this.eventCount -= taken;
    }
    morvel.process(n);
    const result = morvel.output.subarray(0, n);
    for (const channel of output) {
      channel.set(result);
    }
    if (this.recording) {
      const room = kRecordChunk - this.recorded;
      const first = Math.min(room, n);
      this.recording.set(result.subarray(0, first), this.recorded);
      this.recorded += first;
      if (this.recorded === kRecordChunk) {
        this.flushRecording();
        this.recording = new Float32Array(kRecordChunk);
        this.recording.set(result.subarray(first), 0);
        this.recorded = n - first;
      }
    }
    this.position = end;
    if (this.position >= this.nextSnapshot) {
      this.nextSnapshot = this.position + kSnapshotSeconds * sampleRate;
      this.post({
        type: "status",
        position: this.position,
        table: morvel.table.slice(),
        pitch: morvel.inputPitch(),
        voices: morvel.voicesSounding(),
      });
    }
    return true;
  }
}

registerProcessor("morvel", MorvelProcessor);
