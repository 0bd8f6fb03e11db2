// SPDX-License-Identifier: ISC
// The page: starts the audio graph on a gesture, routes the timbre source
// and the notes to the instrument's worklet, and shows what it reports.
import { cycleProblem, readWav, tableWavBlob, wavBlob } from "./wav.js";

const $ = (id) => document.getElementById(id);
const kVelocity = 100;
const kNoteNames = ["C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"];
// The two-row piano layout: semitones above the octave's C.
const kLowerRow = ["KeyZ", "KeyS", "KeyX", "KeyD", "KeyC", "KeyV", "KeyG", "KeyB", "KeyH", "KeyN",
  "KeyJ", "KeyM", "Comma"];
const kUpperRow = ["KeyQ", "Digit2", "KeyW", "Digit3", "KeyE", "KeyR", "Digit5", "KeyT", "Digit6",
  "KeyY", "Digit7", "KeyU", "KeyI"];
const kKeyOffsets = new Map([
  ...kLowerRow.map((code, i) => [code, i]),
  ...kUpperRow.map((code, i) => [code, 12 + i]),
]);
const kOnScreenOctaves = 2;

const app = {
  context: null,
  node: null,
  microphone: null,
  octave: 3,
  held: new Map(),  // what holds each sounding note: key codes, pointers, MIDI
  recording: null,
  status: null,
  defaultTable: null,
  listeners: new Set(),
};
// For the tests and the curious: the audio graph and the worklet's messages.
window.morvelApp = app;

function noteName(note) {
  return `${kNoteNames[note % 12]}${Math.floor(note / 12) - 1}`;
}

function send(message) {
  app.node?.port.postMessage(message);
}

// Note on and off, counted per note so that two holders of one note (a key
// and the mouse) end it only when both let go.
function noteOn(note, holder, velocity = kVelocity) {
  if (!app.node || note < 0 || note > 127) {
    return;
  }
  const holders = app.held.get(note) ?? new Set();
  if (holders.has(holder)) {
    return;
  }
  holders.add(holder);
  app.held.set(note, holders);
  send({ type: "midi", data: [0x90, note, velocity] });
  document.querySelector(`[data-note="${note}"]`)?.classList.add("down");
}

function noteOff(note, holder) {
  const holders = app.held.get(note);
  if (!holders || !holders.delete(holder)) {
    return;
  }
  if (holders.size === 0) {
    app.held.delete(note);
    send({ type: "midi", data: [0x80, note, 0] });
    document.querySelector(`[data-note="${note}"]`)?.classList.remove("down");
  }
}

// ---- start ------------------------------------------------------------------

async function start() {
  $("start").disabled = true;
  $("state").textContent = "Starting…";
  try {
    const bytes = await (await fetch("morvel.wasm")).arrayBuffer();
    const context = new AudioContext({ latencyHint: "interactive" });
    await context.audioWorklet.addModule("morvel-processor.js");
    const node = new AudioWorkletNode(context, "morvel", {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      channelCount: 1,
      channelCountMode: "explicit",
      processorOptions: { bytes },
    });
    node.port.onmessage = (event) => receive(event.data);
    app.voiceLoops = makeVoices(bytes, context.sampleRate);
    node.connect(context.destination);
    app.context = context;
    app.node = node;
    await context.resume();
    for (const id of [
      "sources",
      "dynamics",
      "decay",
      "capture",
      "follow",
      "record",
      "hold",
      "save-table",
      "table-file",
    ]) {
      $(id).disabled = false;
    }
    $("start").textContent = "Sound on";
    $("state").textContent = `Playing at ${context.sampleRate} Hz.`;
    await chooseSource();
    startMidi();
  } catch (error) {
    $("state").textContent = `Could not start: ${error.message}`;
    $("start").disabled = false;
  }
}

function receive(message) {
  switch (message.type) {
    case "ready":
      app.defaultTable = message.defaultTable;
      $("voice").replaceChildren(
        ...message.voices.map((name, i) => new Option(name, String(i))),
      );
      for (const display of message.displays) {
        $(display.index === 0 ? "dynamics" : "decay").value = String(display.value);
        showDisplay(display);
      }
      break;
    case "display":
      showDisplay(message);
      break;
    case "status":
      app.status = message;
      $("pitch").textContent = message.pitch > 0 ? `${message.pitch.toFixed(1)} Hz` : "–";
      $("voices").textContent = String(message.voices);
      requestDraw();
      break;
    case "recorded":
      recorded(message);
      break;
    case "hold":
      $("hold").setAttribute("aria-pressed", String(message.on));
      $("hold").textContent = message.on ? "Held" : "Hold";
      $("state").textContent = message.on
        ? "The timbre is held: nothing is captured, nothing drifts."
        : "The timbre follows the input again.";
      break;
    case "table-saved":
      download(tableWavBlob(message.table), "morvel-table.wav");
      break;
    case "table-loaded":
      $("state").textContent = message.ok
        ? `The wavetable is ${message.name} now.`
        : `${message.name} is not a wavetable; the table stays as it was.`;
      break;
    default:
      break;
  }
  for (const listener of app.listeners) {
    listener(message);
  }
}

// A parameter's value as the plug-in displays it, beside its slider. The
// slider itself is left alone: the answer to one move may come after the next.
function showDisplay({ index, text, unit }) {
  const name = index === 0 ? "dynamics" : "decay";
  $(`${name}-value`).textContent = `${text} ${unit}`;
  $(name).setAttribute("aria-valuetext", `${text} ${unit}`);
}

// ---- timbre sources --------------------------------------------------------------

async function chooseSource() {
  const kind = document.querySelector('input[name="source"]:checked').value;
  app.microphone?.disconnect();
  if (kind === "microphone") {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
      });
      app.microphone = app.context.createMediaStreamSource(stream);
      app.microphone.connect(app.node);
      send({ type: "source", kind: "input" });
      $("state").textContent = "Timbre from the microphone.";
    } catch (error) {
      $("state").textContent = `No microphone: ${error.message}`;
    }
  } else if (kind === "file") {
    if (app.fileSamples) {
      send({ type: "source", kind: "loop", samples: app.fileSamples });
      $("state").textContent = `Timbre from ${app.fileName}, looped.`;
    } else {
      $("state").textContent = "Choose or drop an audio file.";
      send({ type: "source", kind: "none" });
    }
  } else {
    const voice = Number($("voice").value || 0);
    const loops = await app.voiceLoops;
    send({ type: "source", kind: "loop", samples: loops?.[voice] ?? null });
    $("state").textContent = loops ? "Timbre from a built-in voice." : "No built-in voices.";
  }
}

// The built-in voices, made by a worker (they take about a second): a
// promise of one loop per voice, or of null.
function makeVoices(bytes, rate) {
  return new Promise((resolve) => {
    const worker = new Worker("voices-worker.js", { type: "module" });
    worker.onmessage = ({ data }) => {
      worker.terminate();
      resolve(data.voices ?? null);
    };
    worker.onerror = () => resolve(null);
    worker.postMessage({ bytes: bytes.slice(0), rate });
  });
}

async function loadFile(file) {
  if (!file || !app.context) {
    return;
  }
  try {
    const buffer = await app.context.decodeAudioData(await file.arrayBuffer());
    const mono = new Float32Array(buffer.length);
    for (let c = 0; c < buffer.numberOfChannels; ++c) {
      const data = buffer.getChannelData(c);
      for (let i = 0; i < mono.length; ++i) {
        mono[i] += data[i] / buffer.numberOfChannels;
      }
    }
    app.fileSamples = mono;
    app.fileName = file.name;
    document.querySelector('input[name="source"][value="file"]').checked = true;
    await chooseSource();
  } catch (error) {
    $("state").textContent = `Cannot read ${file.name}: ${error.message}`;
  }
}

// ---- recording ------------------------------------------------------------------

function toggleRecording() {
  const on = !app.recording;
  app.recording = on ? [] : app.recording;
  $("record").setAttribute("aria-pressed", String(on));
  $("record").textContent = on ? "Stop and save" : "Record";
  send({ type: "record", on });
}

function recorded(message) {
  if (!app.recording) {
    return;
  }
  if (message.samples) {
    app.recording.push(message.samples);
    return;
  }
  download(wavBlob(app.recording, message.rate), "morvel.wav");
  app.recording = null;
}

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// ---- the kept timbre --------------------------------------------------------------

function toggleHold() {
  send({ type: "hold", on: $("hold").getAttribute("aria-pressed") !== "true" });
}

// A single-cycle WAV becomes the wavetable; anything else is refused with
// the reason, and the table stays.
async function loadTable(file) {
  if (!file || !app.node) {
    return;
  }
  try {
    const { samples } = readWav(await file.arrayBuffer());
    const problem = cycleProblem(samples);
    if (problem) {
      throw new Error(problem);
    }
    send({ type: "load-table", samples, name: file.name });
  } catch (error) {
    $("state").textContent = `${file.name} is not a wavetable: ${error.message}; the table stays as it was.`;
  }
}

// ---- notes -----------------------------------------------------------------------

function buildKeys() {
  const keys = $("keys");
  const first = 12 * (app.octave + 1);
  const whites = [];
  for (let note = first; note <= first + 12 * kOnScreenOctaves; ++note) {
    const black = [1, 3, 6, 8, 10].includes(note % 12);
    const key = document.createElement("button");
    key.type = "button";
    key.className = black ? "black" : "white";
    key.dataset.note = String(note);
    key.setAttribute("aria-label", noteName(note));
    key.textContent = black ? "" : noteName(note);
    if (black) {
      key.style.left = `calc(${(whites.length / (7 * kOnScreenOctaves + 1)) * 100}% - 2%)`;
    } else {
      whites.push(key);
    }
    const holder = `pointer-${note}`;
    key.addEventListener("pointerdown", (event) => {
      key.setPointerCapture(event.pointerId);
      noteOn(note, holder);
    });
    for (const type of ["pointerup", "pointercancel", "lostpointercapture"]) {
      key.addEventListener(type, () => noteOff(note, holder));
    }
    // Enter and Space on a focused key play it while held.
    key.addEventListener("keydown", (event) => {
      if ((event.key === "Enter" || event.key === " ") && !event.repeat) {
        event.preventDefault();
        event.stopPropagation();
        noteOn(note, `focus-${note}`);
      }
    });
    key.addEventListener("keyup", (event) => {
      if (event.key === "Enter" || event.key === " ") {
        event.stopPropagation();
        noteOff(note, `focus-${note}`);
      }
    });
    keys.append(key);
  }
}

function releaseAll() {
  for (const [note, holders] of app.held) {
    for (const holder of [...holders]) {
      noteOff(note, holder);
    }
  }
}

function rebuildKeys() {
  releaseAll();
  $("keys").replaceChildren();
  buildKeys();
  $("octave").textContent = String(app.octave);
}

function onKeyDown(event) {
  if (event.ctrlKey || event.metaKey || event.altKey) {
    return;
  }
  if (event.code === "Minus" || event.code === "Equal") {
    app.octave = Math.min(7, Math.max(0, app.octave + (event.code === "Equal" ? 1 : -1)));
    rebuildKeys();
    return;
  }
  const offset = kKeyOffsets.get(event.code);
  if (offset === undefined || event.target.tagName === "SELECT") {
    return;
  }
  event.preventDefault();
  if (!event.repeat) {
    noteOn(12 * (app.octave + 1) + offset, event.code);
  }
}

function onKeyUp(event) {
  const offset = kKeyOffsets.get(event.code);
  if (offset === undefined) {
    return;
  }
  // The key may have been pressed in another octave: end whatever it holds.
  for (const [note, holders] of app.held) {
    if (holders.has(event.code)) {
      noteOff(note, event.code);
    }
  }
}

async function startMidi() {
  if (!navigator.requestMIDIAccess) {
    $("midi-state").textContent = "This browser offers no MIDI.";
    return;
  }
  try {
    const access = await navigator.requestMIDIAccess();
    const listen = () => {
      let count = 0;
      for (const input of access.inputs.values()) {
        input.onmidimessage = (event) => {
          const [status, data1 = 0, data2 = 0] = event.data;
          if (status < 0xf0) {
            send({ type: "midi", data: [status, data1, data2] });
          }
        };
        ++count;
      }
      $("midi-state").textContent = count > 0 ? `MIDI: ${count} input(s) connected.` : "";
    };
    access.onstatechange = listen;
    listen();
  } catch {
    $("midi-state").textContent = "MIDI not allowed.";
  }
}

// ---- the wavetable ---------------------------------------------------------------

let drawPending = false;
function requestDraw() {
  if (!drawPending) {
    drawPending = true;
    requestAnimationFrame(draw);
  }
}

function drawCurve(context, table, style, width) {
  const { width: w, height: h } = context.canvas;
  context.strokeStyle = style;
  context.lineWidth = width;
  context.beginPath();
  const n = table.length - 1;
  for (let j = 0; j <= n; ++j) {
    const x = (j / n) * w;
    const y = h / 2 - table[j] * (h / 2) * 0.9;
    if (j === 0) {
      context.moveTo(x, y);
    } else {
      context.lineTo(x, y);
    }
  }
  context.stroke();
}

function draw() {
  drawPending = false;
  const canvas = $("table");
  const context = canvas.getContext("2d");
  context.clearRect(0, 0, canvas.width, canvas.height);
  context.strokeStyle = "#333";
  context.beginPath();
  context.moveTo(0, canvas.height / 2);
  context.lineTo(canvas.width, canvas.height / 2);
  context.stroke();
  if (app.defaultTable) {
    drawCurve(context, app.defaultTable, "rgba(255,255,255,0.25)", 2);
  }
  if (app.status) {
    drawCurve(context, app.status.table, "#4fc3f7", 3);
  }
}

// ---- wiring -----------------------------------------------------------------------

function parameterInput(id, index) {
  $(id).addEventListener("input", () => {
    send({ type: "parameter", index, value: Number($(id).value) });
  });
}

$("start").addEventListener("click", start);
$("record").addEventListener("click", toggleRecording);
for (const radio of document.querySelectorAll('input[name="source"]')) {
  radio.addEventListener("change", chooseSource);
}
$("voice").addEventListener("change", () => {
  document.querySelector('input[name="source"][value="voice"]').checked = true;
  chooseSource();
});
$("file").addEventListener("change", () => loadFile($("file").files[0]));
$("hold").addEventListener("click", toggleHold);
$("save-table").addEventListener("click", () => send({ type: "save-table" }));
$("table-file").addEventListener("change", () => loadTable($("table-file").files[0]));
parameterInput("dynamics", 0);
parameterInput("decay", 1);
// The capture and how fast it follows the input.
function sendCapture() {
  const follow = Number($("follow").value);
  $("follow-value").textContent = `${follow} ms`;
  send({ type: "capture", pitch: $("capture").value === "pitch", follow });
}
$("capture").addEventListener("change", sendCapture);
$("follow").addEventListener("input", sendCapture);
document.addEventListener("keydown", onKeyDown);
document.addEventListener("keyup", onKeyUp);
window.addEventListener("blur", releaseAll);
document.addEventListener("dragover", (event) => {
  event.preventDefault();
  document.body.classList.add("dragging");
});
document.addEventListener("dragleave", () => document.body.classList.remove("dragging"));
document.addEventListener("drop", (event) => {
  event.preventDefault();
  document.body.classList.remove("dragging");
  // On the wavetable a file is a table; anywhere else, a sound to loop.
  if (event.target === $("table")) {
    loadTable(event.dataTransfer.files[0]);
  } else {
    loadFile(event.dataTransfer.files[0]);
  }
});
buildKeys();
draw();
