// SPDX-License-Identifier: ISC
// The page in headless Chromium (Debian's chromium, driven by puppeteer-core;
// no browser is ever downloaded):
//   - the host check's fixed session, played inside the audio worklet, hashes
//     as the native build does;
//   - an offline render of a sawtooth with notes equals web_replay's native
//     replay of the same 128-frame blocks, and two renders are equal;
//   - the fake microphone reaches the worklet (its pitch is reported) and a
//     key of the computer keyboard sounds a note at its pitch;
//   - from the keyboard alone: Decay changed on its slider changes the
//     release; the recording downloads as a WAV file.
// Exits 0 when every check passes, 77 when there is no chromium at the path
// given, 1 otherwise: a check failed, or chromium is there and did not start
// (within two minutes, for a loaded machine), with its reason.
//   node web/tests/browser.mjs --url URL --session-hash HEX --replay WEB_REPLAY
//        --work DIR [--screenshot FILE.png] [--bench]
import { execFileSync } from "node:child_process";
import {
  accessSync,
  constants,
  existsSync,
  readFileSync,
  readdirSync,
  writeFileSync,
  mkdirSync,
  statSync,
} from "node:fs";
import path from "node:path";
import process from "node:process";
import { parseArgs } from "node:util";
import puppeteer from "puppeteer-core";

const { values: options } = parseArgs({
  options: {
    url: { type: "string" },
    "session-hash": { type: "string" },
    replay: { type: "string" },
    work: { type: "string" },
    screenshot: { type: "string" },
    bench: { type: "boolean", default: false },
    chromium: { type: "string", default: "/usr/bin/chromium" },
  },
});
for (const name of ["url", "session-hash", "replay", "work"]) {
  if (!options[name]) {
    console.error(`browser.mjs: --${name} is required`);
    process.exit(2);
  }
}
mkdirSync(options.work, { recursive: true });

let failures = 0;
function check(ok, what, detail = "") {
  console.log(`  ${ok ? "ok  " : "FAIL"} ${what}${detail ? `: ${detail}` : ""}`);
  if (!ok) {
    failures += 1;
  }
}

// ---- fixtures ------------------------------------------------------------------

// The fake microphone: 6 s of a 330 Hz sawtooth at half scale, 16-bit mono.
const kMicPitch = 330;
function writeMicFile(file) {
  const rate = 48000;
  const frames = 6 * rate;
  const data = Buffer.alloc(44 + frames * 2);
  data.write("RIFF", 0);
  data.writeUInt32LE(36 + frames * 2, 4);
  data.write("WAVEfmt ", 8);
  data.writeUInt32LE(16, 16);
  data.writeUInt16LE(1, 20);
  data.writeUInt16LE(1, 22);
  data.writeUInt32LE(rate, 24);
  data.writeUInt32LE(rate * 2, 28);
  data.writeUInt16LE(2, 32);
  data.writeUInt16LE(16, 34);
  data.write("data", 36);
  data.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; ++i) {
    const t = ((i * kMicPitch) / rate) % 1;
    data.writeInt16LE(Math.round((t - 0.5) * 16000), 44 + 2 * i);
  }
  writeFileSync(file, data);
}

// The offline scenario: a sawtooth (phase step of 2^32 × 220 / 48000) and a
// phrase with notes inside quanta, two in one quantum, overlaps and releases.
const kScenario = {
  rate: 48000,
  frames: 48000 * 2,
  block: 128,
  sawStep: 19685266,
  events: [
    [1000, 0x90, 60, 100],
    [1000, 0x90, 67, 80],
    [9999, 0x90, 72, 120],
    [20000, 0x80, 60, 0],
    [30001, 0x90, 67, 0],  // velocity 0: a note-off
    [45000, 0x90, 48, 90],
    [60127, 0x80, 72, 0],
    [70000, 0xb0, 123, 0],
    [80000, 0x90, 64, 127],
  ],
};

// The pitch of a signal by autocorrelation, in Hz.
function pitchOf(samples, rate, low = 80, high = 1000) {
  let bestLag = 0;
  let best = -Infinity;
  const n = Math.min(samples.length, 8192);
  for (let lag = Math.floor(rate / high); lag <= Math.ceil(rate / low); ++lag) {
    let sum = 0;
    for (let i = 0; i + lag < n; ++i) {
      sum += samples[i] * samples[i + lag];
    }
    if (sum > best) {
      best = sum;
      bestLag = lag;
    }
  }
  // Parabolic interpolation around the peak.
  const r = (lag) => {
    let sum = 0;
    for (let i = 0; i + lag < n; ++i) {
      sum += samples[i] * samples[i + lag];
    }
    return sum;
  };
  const [a, b, c] = [r(bestLag - 1), r(bestLag), r(bestLag + 1)];
  const shift = (a - c) / (2 * (a - 2 * b + c));
  return rate / (bestLag + (Number.isFinite(shift) ? shift : 0));
}

// Seconds from the start of `samples` until the last one above `level`.
function soundingSeconds(samples, rate, level = 1e-3) {
  let last = -1;
  for (let i = 0; i < samples.length; ++i) {
    if (Math.abs(samples[i]) > level) {
      last = i;
    }
  }
  let first = samples.findIndex((y) => Math.abs(y) > level);
  return first < 0 ? 0 : (last - first) / rate;
}

// ---- the browser ------------------------------------------------------------------

const micFile = path.join(options.work, "fake-microphone.wav");
writeMicFile(micFile);
const downloads = path.join(options.work, "downloads");
mkdirSync(downloads, { recursive: true });

// Polls `test` every 100 ms until it answers something other than
// undefined, and answers that; after `timeout` ms fails, saying what did not
// come (`what()`, asked then).
async function waitFor(test, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = test();
    if (value !== undefined) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`${what()} after ${timeout / 1000} s`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// No chromium at all is the one reason to skip; one that is there and does
// not start is a failure, with its reason.
try {
  accessSync(options.chromium, constants.X_OK);
} catch (error) {
  console.log(`SKIP: no chromium to run at ${options.chromium}: ${error.code}`);
  process.exit(77);
}
let browser;
try {
  browser = await puppeteer.launch({
    executablePath: options.chromium,
    headless: true,
    timeout: 120000,
    protocolTimeout: 300000,
    args: [
      "--no-sandbox",
      "--autoplay-policy=no-user-gesture-required",
      "--use-fake-ui-for-media-stream",
      "--use-fake-device-for-media-stream",
      `--use-file-for-fake-audio-capture=${micFile}`,
    ],
  });
} catch (error) {
  console.log(`FAIL: chromium at ${options.chromium} did not start: ${error.message}`);
  process.exit(1);
}

const errors = [];
try {
  console.log(`${await browser.version()} via puppeteer-core`);
  const page = await browser.newPage();
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("console", (message) => {
    if (message.type() === "error") {
      errors.push(message.text());
    }
  });
  await page.setViewport({ width: 1100, height: 900 });
  const session = await page.createCDPSession();
  await session.send("Browser.setDownloadBehavior", {
    behavior: "allow",
    downloadPath: path.resolve(downloads),
  });
  await page.goto(options.url, { waitUntil: "load" });

  // The page's tools for the checks below: wait for a message of the worklet.
  await page.evaluate(() => {
    window.nextMessage = (type, test = () => true, timeout = 20000) =>
      new Promise((resolve, reject) => {
        const app = window.morvelApp;
        const timer = setTimeout(() => {
          app.listeners.delete(listener);
          reject(new Error(`no '${type}' message in ${timeout} ms`));
        }, timeout);
        const listener = (message) => {
          if (message.type === type && test(message)) {
            clearTimeout(timer);
            app.listeners.delete(listener);
            resolve(message);
          }
        };
        app.listeners.add(listener);
      });
  });

  // Start from the keyboard: Tab to the button, Enter.
  const ready = page.evaluate(() => window.nextMessage("ready"));
  await page.keyboard.press("Tab");
  const focused = await page.evaluate(() => document.activeElement.id);
  check(focused === "start", "the first Tab stop is the start button", focused);
  await page.keyboard.press("Enter");
  const readyMessage = await ready;
  const contextRate = await page.evaluate(() => window.morvelApp.context.sampleRate);
  check(readyMessage.rate === contextRate, "the worklet plays at the context's rate", `${contextRate} Hz`);

  // ---- the fixed session inside the worklet ----
  const sessionHash = await page.evaluate(async () => {
    const reply = window.nextMessage("session", () => true, 60000);
    window.morvelApp.node.port.postMessage({ type: "session" });
    return (await reply).hash;
  });
  check(
    sessionHash === options["session-hash"],
    "fixed session in the audio worklet hashes as the native build",
    `${sessionHash} vs ${options["session-hash"]}`,
  );

  // ---- offline render against the native replay ----
  const scenarioFile = path.join(options.work, "scenario.txt");
  writeFileSync(
    scenarioFile,
    `${kScenario.rate} ${kScenario.frames} ${kScenario.block} ${kScenario.sawStep}\n` +
      kScenario.events.map((e) => e.join(" ")).join("\n") +
      "\n",
  );
  const replayOut = execFileSync(options.replay, [scenarioFile], { encoding: "utf8" });
  const nativeHash = /output-hash ([0-9a-f]{16})/.exec(replayOut)?.[1];
  const renderOffline = () =>
    page.evaluate(async (scenario) => {
      const { Fnv1a } = await import("./fixed-session.js");
      const bytes = await (await fetch("morvel.wasm")).arrayBuffer();
      const context = new OfflineAudioContext(1, scenario.frames, scenario.rate);
      await context.audioWorklet.addModule("morvel-processor.js");
      const loop = new Float32Array(scenario.frames);
      for (let n = 0; n < loop.length; ++n) {
        loop[n] = Math.fround(Math.imul(n, scenario.sawStep)) / 4294967296;
      }
      const node = new AudioWorkletNode(context, "morvel", {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        outputChannelCount: [1],
        processorOptions: { bytes, loop, schedule: scenario.events },
      });
      node.connect(context.destination);
      const rendered = (await context.startRendering()).getChannelData(0);
      const hash = new Fnv1a();
      hash.addBytes(new Uint8Array(rendered.buffer, rendered.byteOffset, rendered.byteLength));
      let peak = 0;
      for (const y of rendered) {
        peak = Math.max(peak, Math.abs(y));
      }
      return { hash: hash.hex(), peak, frames: rendered.length };
    }, kScenario);
  const first = await renderOffline();
  const second = await renderOffline();
  check(first.peak > 0.05, "the offline render sounds", `peak ${first.peak.toFixed(3)}`);
  check(
    first.hash === nativeHash,
    "offline render in 128-frame quanta equals the native replay",
    `${first.hash} vs ${nativeHash}`,
  );
  check(first.hash === second.hash, "two offline renders are equal", second.hash);

  // ---- the fake microphone, and a note at its pitch ----
  // Recordings are collected here as the worklet posts them.
  await page.evaluate(() => {
    window.recorded = [];
    window.morvelApp.listeners.add((message) => {
      if (message.type === "recorded" && message.samples) {
        window.recorded.push(...message.samples);
      }
    });
  });
  const record = async (body) => {
    await page.evaluate(() => {
      window.recorded = [];
    });
    await page.click("#record");
    await body();
    const end = page.evaluate(() => window.nextMessage("recorded", (m) => m.end === true));
    await page.click("#record");
    await end;
    return page.evaluate(() => window.recorded);
  };
  await page.click('input[name="source"][value="microphone"]');
  const heard = await page
    .evaluate(
      (pitch) => window.nextMessage("status", (m) => Math.abs(m.pitch - pitch) < pitch * 0.02, 30000),
      kMicPitch,
    )
    .then((m) => m.pitch)
    .catch(() => 0);
  check(Math.abs(heard - kMicPitch) < kMicPitch * 0.02, "the fake microphone reaches the worklet", `input pitch ${heard.toFixed(1)} Hz`);
  const tableMoved = await page.evaluate(async () => {
    const status = await window.nextMessage("status");
    const table = status.table;
    const base = window.morvelApp.defaultTable;
    return table.reduce((sum, v, j) => sum + Math.abs(v - base[j]), 0) / table.length;
  });
  check(tableMoved > 0.01, "the microphone's cycles move the wavetable away from the default", `mean difference ${tableMoved.toFixed(3)}`);

  // Q is C4 in the default octave: 261.63 Hz.
  await page.focus("body");
  const held = await record(async () => {
    await page.keyboard.down("KeyQ");
    await page.evaluate(() => window.nextMessage("status", (m) => m.voices > 0, 30000));
    await new Promise((resolve) => setTimeout(resolve, 600));
    await page.keyboard.up("KeyQ");
  });
  const sounding = held.filter((y) => Math.abs(y) > 1e-3);
  const notePitch = sounding.length > 4096 ? pitchOf(sounding.slice(2048), contextRate) : 0;
  check(
    Math.abs(notePitch - 261.63) < 261.63 * 0.01,
    "the key Q sounds C4 (261.6 Hz)",
    `${notePitch.toFixed(1)} Hz over ${(sounding.length / contextRate).toFixed(2)} s`,
  );
  // The download is written after the page's link.click(), as chromium
  // gets to it (a .crdownload file until it is complete).
  const wavBytes = 44 + held.length * 4;
  const wavName = () => readdirSync(downloads).find((name) => name.endsWith(".wav"));
  const file = await waitFor(
    () => {
      const name = wavName();
      return name !== undefined && statSync(path.join(downloads, name)).size === wavBytes ? name : undefined;
    },
    () => {
      const name = wavName();
      const seen = readdirSync(downloads).join(", ") || "nothing";
      return name === undefined
        ? `no WAV file in ${downloads} (${seen})`
        : `${name} is ${statSync(path.join(downloads, name)).size} bytes, not ${wavBytes}`;
    },
  ).catch((error) => {
    check(false, "the recording downloads as a WAV of the recorded samples", error.message);
    return undefined;
  });
  if (file !== undefined) {
    const riff = readFileSync(path.join(downloads, file)).subarray(0, 4).toString() === "RIFF";
    check(riff, "the recording downloads as a WAV of the recorded samples", `${file}, ${wavBytes} bytes`);
  }

  // ---- Decay from the keyboard: the release follows it ----
  const releaseWith = async (arrowPresses) => {
    await page.focus("#decay");
    await page.keyboard.press("Home");
    for (let i = 0; i < arrowPresses; ++i) {
      await page.keyboard.press("ArrowRight");
    }
    // The worklet answers each change with the value as the plug-in
    // displays it (Decay in seconds, five times the slider's 0..1).
    await page.waitForFunction(
      () => {
        const seconds = Number(document.getElementById("decay").value) * 5;
        const shown = document.getElementById("decay-value").textContent.split(" ")[0];
        return Math.abs(Number(shown) - seconds) < 1e-4;
      },
      { timeout: 30000 },
    );
    const shown = await page.evaluate(() => document.getElementById("decay-value").textContent);
    await page.evaluate(() => window.nextMessage("status", (m) => m.voices === 0, 30000));
    const samples = await record(async () => {
      await page.keyboard.down("KeyQ");
      await new Promise((resolve) => setTimeout(resolve, 400));
      await page.keyboard.up("KeyQ");
      await page.evaluate(() => window.nextMessage("status", (m) => m.voices === 0, 30000));
    });
    return { shown, seconds: soundingSeconds(samples, contextRate) };
  };
  // The voice's own timbre as the reference for the release checks.
  await page.click('input[name="source"][value="voice"]');
  const voicePitch = await page
    .evaluate(() => window.nextMessage("status", (m) => Math.abs(m.pitch - 220) < 4.4, 30000))
    .then((m) => m.pitch)
    .catch(() => 0);
  check(Math.abs(voicePitch - 220) < 4.4, "the built-in voice reaches the worklet", `input pitch ${voicePitch.toFixed(1)} Hz`);
  const short = await releaseWith(2);
  const long = await releaseWith(20);
  check(/seconds/.test(short.shown) && short.shown !== long.shown, "Decay shows its value as the plug-in does", `${short.shown} / ${long.shown}`);
  check(
    long.seconds - short.seconds > 0.5,
    "a longer Decay set from the keyboard lengthens the release",
    `sounding ${short.seconds.toFixed(2)} s, then ${long.seconds.toFixed(2)} s`,
  );

  // ---- the kept timbre: Hold keeps the table while the voice plays; Save
  // table downloads it as a single-cycle WAV, which loads back ----
  await page.click('input[name="source"][value="microphone"]');
  const holding = page.evaluate(() => window.nextMessage("hold", (m) => m.on));
  await page.click("#hold");
  await holding;
  const stillness = await page.evaluate(async () => {
    const first = (await window.nextMessage("status")).table;
    await new Promise((resolve) => setTimeout(resolve, 500));
    const later = (await window.nextMessage("status")).table;
    return first.every((v, j) => Object.is(v, later[j]));
  });
  check(stillness, "Hold keeps the wavetable still while the microphone sings");
  check(
    (await page.$eval("#hold", (b) => b.getAttribute("aria-pressed"))) === "true",
    "the Hold button shows it is pressed",
  );
  await page.click("#save-table");
  const tableFile = path.join(downloads, "morvel-table.wav");
  for (let i = 0; i < 50 && !existsSync(tableFile); ++i) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  check(
    existsSync(tableFile) && statSync(tableFile).size === 44 + 1024 * 4,
    "Save table downloads the table as a 1024-sample WAV",
    existsSync(tableFile) ? `${statSync(tableFile).size} bytes` : "no file",
  );
  if (existsSync(tableFile)) {
    const loaded = page.evaluate(() => window.nextMessage("table-loaded"));
    await (await page.$("#table-file")).uploadFile(tableFile);
    check((await loaded).ok, "the saved table loads back through Load table");
  }
  const released = page.evaluate(() => window.nextMessage("hold", (m) => !m.on));
  await page.click("#hold");
  await released;

  if (options.screenshot) {
    await page.keyboard.down("KeyQ");
    await page.keyboard.down("KeyE");
    await page.keyboard.down("KeyT");
    await page.evaluate(() => window.nextMessage("status", (m) => m.voices >= 3, 30000));
    await new Promise((resolve) => setTimeout(resolve, 500));
    await page.screenshot({ path: options.screenshot });
    for (const key of ["KeyQ", "KeyE", "KeyT"]) {
      await page.keyboard.up(key);
    }
    console.log(`screenshot: ${options.screenshot}`);
  }

  if (options.bench) {
    const bench = await page.evaluate(async () => {
      const reply = window.nextMessage("bench", () => true, 120000);
      window.morvelApp.node.port.postMessage({ type: "bench", block: 256, seconds: 5 });
      return reply;
    });
    console.log(
      `bench worklet block ${bench.block} voices ${bench.voices}: ` +
        `${bench.nsPerSample.toFixed(1)} ns/sample, ${Math.round(bench.realtime)}x real time`,
    );
  }
  check(errors.length === 0, "no errors on the page", errors.join(" | "));
} catch (error) {
  check(false, "the browser checks ran to the end", error.stack);
} finally {
  await browser.close();
}
console.log(failures === 0 ? "browser: all checks passed" : `browser: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
