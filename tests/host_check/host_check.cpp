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
#include "tests/host_check/fixed_session.h"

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

using fixed_session::kMaxBlock;
using fixed_session::kMaxEventsPerBlock;
using fixed_session::kSampleRate;
using fixed_session::kSessionLength;
using fixed_session::MidiNote;

// Event list as the host hands it over: VstEvents with room for more entries.
struct EventList {
  int32 numEvents;
  intptr reserved;
  VstEvent* events[kMaxEventsPerBlock];
};
static_assert(offsetof(EventList, numEvents) == offsetof(VstEvents, numEvents));
static_assert(offsetof(EventList, events) == offsetof(VstEvents, events));

fixed_session::Result playSession(AEffect* effect) {
  const std::vector<MidiNote> phrase = fixed_session::midiPhrase();
  std::size_t nextNote = 0;
  std::vector<float> input(kMaxBlock);
  std::vector<float> output(kMaxBlock);
  VstMidiEvent midi[kMaxEventsPerBlock];
  EventList list{};
  fixed_session::Fnv1a hash;
  fixed_session::Result result;

  int32 position = 0;
  for (int block = 0; position < kSessionLength; ++block) {
    const int32 length = fixed_session::blockLength(block, position);

    for (const fixed_session::ParameterChange& change : fixed_session::kParameterChanges) {
      if (change.block == block) effect->setParameter(effect, change.index, change.value);
    }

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

    for (int32 i = 0; i < length; ++i) input[i] = fixed_session::inputSample(position + i);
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
    fixed_session::account(hash, result, output.data(), length);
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
  const fixed_session::Result session = playSession(effect);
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
