// host_check: a minimal host that loads the shipped plug-in binary the way a
// real host does (dlopen on Linux, LoadLibrary on Windows), checks who it says
// it is and how it answers, then plays one fixed session and prints a hash of
// every output sample's bits.
//
// The session is the same on every target: the input signal and the MIDI
// phrase are built with integer arithmetic only, so equal hashes from the
// 64-bit Linux, 32-bit Linux and Windows builds mean the plug-in computes the
// same bits everywhere.
//
// Usage: host_check PLUGIN   (exit 0: every check passed; 1: a check failed;
//                            2: bad usage or the binary could not be loaded)
#include "host/aeffect.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using PluginEntry = AEffect* (*)(audioMasterCallback);

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "host_check: FAIL: %s\n", what);
  }
}

void checkText(const char* got, const char* expected, const char* what) {
  if (std::strcmp(got, expected) != 0) {
    ++failures;
    std::fprintf(stderr, "host_check: FAIL: %s: \"%s\", expected \"%s\"\n", what, got, expected);
  }
}

void checkNumber(intptr got, intptr expected, const char* what) {
  if (got != expected) {
    ++failures;
    std::fprintf(stderr, "host_check: FAIL: %s: %lld, expected %lld\n", what,
                 static_cast<long long>(got), static_cast<long long>(expected));
  }
}

// What the plug-in asked of the host.
struct HostLog {
  int versionQueries = 0;
  int wantEventsRequests = 0;
  intptr lastWantEventsValue = 0;
  int otherRequests = 0;
};
HostLog hostLog;

// The host callback: a VST 2.4 host that takes note of what it is asked.
intptr hostCallback(AEffect*, int32 opcode, int32, intptr value, void*, float) {
  switch (opcode) {
  case audioMasterVersion:
    ++hostLog.versionQueries;
    return 2400;
  case audioMasterWantMidi:
    ++hostLog.wantEventsRequests;
    hostLog.lastWantEventsValue = value;
    return 1;
  default:
    ++hostLog.otherRequests;
    return 0;
  }
}

// A host that answers 0 to everything, so the entry point must give up.
intptr silentHost(AEffect*, int32, int32, intptr, void*, float) { return 0; }

// ---- Loading ----------------------------------------------------------------

#ifdef _WIN32
PluginEntry loadEntry(const char* path) {
  HMODULE module = LoadLibraryA(path);
  if (module == nullptr) {
    std::fprintf(stderr, "host_check: %s: cannot load (error %lu)\n", path, GetLastError());
    return nullptr;
  }
  // The export directory of the loaded image must name `main` and nothing else.
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  check(dir.VirtualAddress != 0, "the binary has an export directory");
  if (dir.VirtualAddress != 0) {
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    checkNumber(static_cast<intptr>(exports->NumberOfNames), 1, "number of exported names");
    checkNumber(static_cast<intptr>(exports->NumberOfFunctions), 1, "number of exported functions");
    if (exports->NumberOfNames >= 1) {
      const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
      checkText(reinterpret_cast<const char*>(base + names[0]), "main", "exported name");
    }
  }
  FARPROC proc = GetProcAddress(module, "main");
  if (proc == nullptr) {
    std::fprintf(stderr, "host_check: %s: no exported function main\n", path);
    return nullptr;
  }
  // void(*)() converts to and from every function pointer type.
  return reinterpret_cast<PluginEntry>(reinterpret_cast<void (*)()>(proc));
}
#else
PluginEntry loadEntry(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "host_check: %s: cannot load: %s\n", path, dlerror());
    return nullptr;
  }
  void* symbol = dlsym(library, "main");
  if (symbol == nullptr) {
    std::fprintf(stderr, "host_check: %s: no exported function main\n", path);
    return nullptr;
  }
  PluginEntry entry;
  static_assert(sizeof entry == sizeof symbol);
  std::memcpy(&entry, &symbol, sizeof entry);
  return entry;
}
#endif

// ---- The fixed session ------------------------------------------------------

constexpr int32 kSampleRate = 44100;
constexpr int32 kSessionLength = 3 * 16384;
constexpr int32 kBlockLengths[] = {1, 17, 64, 256, 511};
constexpr int32 kMaxBlock = 511;

// Input: a sawtooth of about 220 Hz, then a square of about 330 Hz, at half
// scale; phase in 0.32 fixed point. Integer to float conversion and scaling
// by a power of two round the same way everywhere.
float inputSample(int32 n) {
  constexpr std::uint32_t kSawStep = 21426299;     // 2^32 * 220 / 44100
  constexpr std::uint32_t kSquareStep = 32139448;  // 2^32 * 330 / 44100
  constexpr int32 kSwitchAt = kSessionLength / 2;
  const auto un = static_cast<std::uint32_t>(n);
  if (n < kSwitchAt) {
    const auto phase = static_cast<std::int32_t>(un * kSawStep);
    return static_cast<float>(phase) * 0x1p-32f;
  }
  const std::uint32_t phase = (un - kSwitchAt) * kSquareStep;
  return phase < 0x80000000u ? 0.375f : -0.375f;
}

struct MidiNote {
  int32 time;  // absolute sample
  unsigned char status;
  unsigned char data1;
  unsigned char data2;
};

// Twelve overlapping notes (more than the eight voices, so voices are stolen),
// note-offs in between (release), a note-on with velocity 0 and All Notes Off.
std::vector<MidiNote> midiPhrase() {
  std::vector<MidiNote> notes;
  for (int k = 0; k < 12; ++k) {
    const auto key = static_cast<unsigned char>(45 + 4 * k);
    const auto velocity = static_cast<unsigned char>(30 + 8 * k);
    notes.push_back({700 + 1499 * k, 0x90, key, velocity});
    if (k % 3 == 1) notes.push_back({700 + 1499 * k + 6000, 0x80, key, 64});
  }
  notes.push_back({26000, 0x90, 57, 0});    // velocity 0: note-off
  notes.push_back({30000, 0xB0, 123, 0});   // All Notes Off
  notes.push_back({33001, 0x90, 69, 127});  // after the square starts
  notes.push_back({33001, 0x91, 76, 90});   // same sample, other channel
  notes.push_back({40000, 0x80, 69, 0});
  notes.push_back({kSessionLength - 1, 0x90, 81, 100});  // last sample of the session
  return notes;
}

// Event list as the host hands it over: VstEvents with room for more entries.
constexpr int kMaxEventsPerBlock = 32;
struct EventList {
  int32 numEvents;
  intptr reserved;
  VstEvent* events[kMaxEventsPerBlock];
};
static_assert(offsetof(EventList, numEvents) == offsetof(VstEvents, numEvents));
static_assert(offsetof(EventList, events) == offsetof(VstEvents, events));

// FNV-1a, 64 bits, over the little-endian bytes of each sample's bits.
struct Fnv1a {
  std::uint64_t h = 0xcbf29ce484222325u;
  void add(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int byte = 0; byte < 4; ++byte) {
      h ^= (bits >> (8 * byte)) & 0xffu;
      h *= 0x100000001b3u;
    }
  }
};

struct SessionResult {
  std::uint64_t hash;
  float peak;
  bool finite;
};

SessionResult playSession(AEffect* effect) {
  const std::vector<MidiNote> phrase = midiPhrase();
  std::size_t nextNote = 0;
  std::vector<float> input(kMaxBlock);
  std::vector<float> output(kMaxBlock);
  VstMidiEvent midi[kMaxEventsPerBlock];
  EventList list{};
  Fnv1a hash;
  SessionResult result{0, 0.0f, true};

  int32 position = 0;
  for (int block = 0; position < kSessionLength; ++block) {
    int32 length = kBlockLengths[block % 5];
    if (length > kSessionLength - position) length = kSessionLength - position;

    // Parameter changes between blocks: the release coefficient is recomputed.
    if (block == 40) effect->setParameter(effect, 1, 0.03f);
    if (block == 90) effect->setParameter(effect, 0, 0.8f);
    if (block == 150) effect->setParameter(effect, 1, 0.37f);

    list.numEvents = 0;
    while (nextNote < phrase.size() && phrase[nextNote].time < position + length &&
           list.numEvents < kMaxEventsPerBlock) {
      const MidiNote& note = phrase[nextNote++];
      VstMidiEvent& e = midi[list.numEvents];
      std::memset(&e, 0, sizeof e);
      e.type = kVstMidiType;
      e.byteSize = sizeof(VstMidiEvent);
      e.deltaFrames = note.time - position;
      e.midiData[0] = note.status;
      e.midiData[1] = note.data1;
      e.midiData[2] = note.data2;
      list.events[list.numEvents++] = reinterpret_cast<VstEvent*>(&e);
    }
    if (list.numEvents > 0) {
      effect->dispatcher(effect, effProcessEvents, 0, 0, &list, 0.0f);
    }

    for (int32 i = 0; i < length; ++i) input[i] = inputSample(position + i);
    float* inputs[] = {input.data()};
    float* outputs[] = {output.data()};
    if (block % 3 == 2) {
      // process adds to the buffer: start from silence.
      std::fill(output.begin(), output.end(), 0.0f);
      effect->process(effect, inputs, outputs, length);
    } else {
      std::fill(output.begin(), output.end(), 12345.0f);  // must be overwritten
      effect->processReplacing(effect, inputs, outputs, length);
    }
    for (int32 i = 0; i < length; ++i) {
      const float y = output[i];
      hash.add(y);
      if (!(y - y == 0.0f)) result.finite = false;
      const float magnitude = y < 0.0f ? -y : y;
      if (magnitude > result.peak) result.peak = magnitude;
    }
    position += length;
  }
  result.hash = hash.h;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host_check PLUGIN\n");
    return 2;
  }
  const char* path = argv[1];
  const PluginEntry entry = loadEntry(path);
  if (entry == nullptr) return 2;

  // A host without a version gets no effect.
  check(entry(silentHost) == nullptr, "main gives no effect to a host that answers version 0");

  AEffect* effect = entry(hostCallback);
  checkNumber(hostLog.versionQueries, 1, "version queries during main");
  if (effect == nullptr) {
    std::fprintf(stderr, "host_check: FAIL: main returned no effect\n");
    return 1;
  }

  // Identity as the record shows it.
  checkNumber(effect->magic, kEffectMagic, "magic");
  checkNumber(effect->uniqueID, fourCharCode('M', 'r', 'v', 'l'), "unique ID");
  checkNumber(effect->numInputs, 1, "inputs");
  checkNumber(effect->numOutputs, 1, "outputs");
  checkNumber(effect->numParams, 2, "parameters");
  checkNumber(effect->numPrograms, 1, "programs");
  checkNumber(effect->flags, effFlagsCanMono | effFlagsCanReplacing, "flags");
  check(effect->object != nullptr, "the record points to its effect");
  check(effect->process != nullptr && effect->processReplacing != nullptr &&
            effect->setParameter != nullptr && effect->getParameter != nullptr,
        "all entry functions are set");

  // Dispatcher answers.
  char text[256];
  std::memset(text, 0, sizeof text);
  effect->dispatcher(effect, effGetVendorString, 0, 0, text, 0.0f);
  checkText(text, "Vantrelmuskar", "vendor string");
  std::memset(text, 0, sizeof text);
  effect->dispatcher(effect, effGetProductString, 0, 0, text, 0.0f);
  checkText(text, "Morvel", "product string");
  std::memset(text, 0, sizeof text);
  effect->dispatcher(effect, effGetParamName, 0, 0, text, 0.0f);
  checkText(text, "Dynamics", "name of parameter 0");
  char canDoMidi[] = "receiveVstMidiEvent";
  checkNumber(effect->dispatcher(effect, effCanDo, 0, 0, canDoMidi, 0.0f), 1,
              "canDo receiveVstMidiEvent");
  char canDoOther[] = "receiveVstTimeInfo";
  checkNumber(effect->dispatcher(effect, effCanDo, 0, 0, canDoOther, 0.0f), -1,
              "canDo receiveVstTimeInfo");
  checkNumber(effect->dispatcher(effect, effGetVstVersion, 0, 0, nullptr, 0.0f), 2,
              "interface version");

  // Set up and switch on, as hosts do; switching on asks for MIDI.
  effect->dispatcher(effect, effOpen, 0, 0, nullptr, 0.0f);
  effect->dispatcher(effect, effSetSampleRate, 0, 0, nullptr, static_cast<float>(kSampleRate));
  effect->dispatcher(effect, effSetBlockSize, 0, kMaxBlock, nullptr, 0.0f);
  effect->dispatcher(effect, effMainsChanged, 0, 1, nullptr, 0.0f);
  checkNumber(hostLog.wantEventsRequests, 1, "MIDI requests after switching on");
  checkNumber(hostLog.lastWantEventsValue, 1, "value of the MIDI request");

  if (effect->numInputs != 1 || effect->numOutputs != 1) {
    std::fprintf(stderr, "host_check: %s: not a one-in, one-out effect; no session played\n", path);
    return 1;
  }
  const SessionResult session = playSession(effect);
  check(session.finite, "every output sample is finite");
  check(session.peak > 0.001f, "the session is audible");
  check(session.peak < 8.0f, "the output stays in range");

  effect->dispatcher(effect, effMainsChanged, 0, 0, nullptr, 0.0f);
  checkNumber(effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f), 1, "close answer");

  std::printf("output-hash %016llx samples %d peak %.6f\n",
              static_cast<unsigned long long>(session.hash), kSessionLength,
              static_cast<double>(session.peak));
  if (failures > 0) {
    std::fprintf(stderr, "host_check: %s: %d check(s) failed\n", path, failures);
    return 1;
  }
  std::printf("host_check: %s: all checks passed\n", path);
  return 0;
}
