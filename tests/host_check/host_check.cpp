// SPDX-License-Identifier: ISC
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
// On 32-bit x86 every call into the plug-in (main, the dispatcher, the
// parameter and audio calls) goes through a small assembly shim that checks
// the calling convention: the caller removes the arguments, so the stack
// pointer is the same after the call as before it, and the callee keeps ebx,
// esi, edi and the x87 stack as it found them. On 32-bit Windows the shim
// also calls with the stack aligned to only 4 bytes, as hosts there may: the
// plug-in must realign its own frames, and the session must hash the same.
//
// Usage: host_check PLUGIN   (exit 0: every check passed; 1: a check failed;
//                            2: bad usage or the binary could not be loaded)
//
// The 32-bit Linux build also takes the 32-bit Windows DLL (a PLUGIN ending in
// .dll) and runs its code through its own PE loader (pe_image.h), for
// machines where no 32-bit Windows or Wine runs.
#include "host/aeffect.h"
#include "tests/host_check/fixed_session.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#ifdef MORVEL_PE_LOADER
#include <string>

#include "pe_image.h"
#endif

#if defined(__i386__)
#define MORVEL_CALL_SHIM 1

// One call made by the shim. The offsets are those the assembly below uses.
struct ShimCall {
  const void* function;        // 0
  const std::uint32_t* words;  // 4: the arguments, as the stack holds them
  std::uint32_t count;         // 8: number of words
  std::uint32_t offset;        // 12: stack pointer at the call, modulo 16
  std::uint32_t returnsFloat;  // 16: the result comes back in st(0)
  std::uint32_t eax;           // 20: integer or pointer result
  float st0;                   // 24: float result
  std::uint32_t espBefore;     // 28: stack pointer just before the call
  std::uint32_t espAfter;      // 32: stack pointer just after the return
  std::uint32_t kept;          // 36: 1 when ebx, esi and edi survived the call
  std::uint32_t fpuStatus;     // 40: x87 status word after the result is taken
};
static_assert(offsetof(ShimCall, offset) == 12 && offsetof(ShimCall, st0) == 24 &&
              offsetof(ShimCall, fpuStatus) == 40);

// Copies the words to a fresh stack area whose address is `offset` modulo 16,
// fills the callee-saved registers with marks, calls, and records what the
// call left behind.
__attribute__((naked)) void shimCall(ShimCall*) {
  __asm__(R"(
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 8(%ebp), %edx
  movl 8(%edx), %ecx
  shll $2, %ecx
  leal -64(%esp), %eax
  subl %ecx, %eax
  andl $-16, %eax
  addl 12(%edx), %eax
  movl 4(%edx), %esi
  movl %eax, %edi
  shrl $2, %ecx
  cld
  rep movsl
  movl %eax, %esp
  movl %esp, 28(%edx)
  movl (%edx), %eax
  movl $0x5eb1e5b1, %ebx
  movl $0x51a7e551, %esi
  movl $0xd1de5ed1, %edi
  call *%eax
  movl 8(%ebp), %ecx
  movl %eax, 20(%ecx)
  movl %esp, 32(%ecx)
  xorl %eax, %eax
  cmpl $0x5eb1e5b1, %ebx
  jne 1f
  cmpl $0x51a7e551, %esi
  jne 1f
  cmpl $0xd1de5ed1, %edi
  jne 1f
  movl $1, %eax
1:
  movl %eax, 36(%ecx)
  cmpl $0, 16(%ecx)
  je 2f
  fstps 24(%ecx)
2:
  fnstsw %ax
  movzwl %ax, %eax
  movl %eax, 40(%ecx)
  leal -12(%ebp), %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");
}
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

// ---- Calls into the plug-in ------------------------------------------------
//
// Every call of the plug-in's code goes through these, with pointers typed
// with the platform's default convention for plain functions.

#ifdef MORVEL_CALL_SHIM
// Stack pointer modulo 16 at the call instruction. The i386 System V ABI
// keeps 16-byte alignment there; 32-bit Windows hosts promise only 4 bytes,
// so there the calls alternate between the two placements that are 4 bytes
// off a multiple of 8.
constexpr std::uint32_t kWindowsCallOffsets[] = {4, 12};
constexpr std::uint32_t kSystemVCallOffsets[] = {0};
#ifdef _WIN32
std::span<const std::uint32_t> callOffsets = kWindowsCallOffsets;
#else
// A Windows DLL loaded by the PE loader is called as Windows hosts call it.
std::span<const std::uint32_t> callOffsets = kSystemVCallOffsets;
#endif

struct ShimStats {
  long calls = 0;
  long unbalanced = 0;
  long clobbered = 0;
  long fpuLeft = 0;
};
ShimStats shimStats;

template <typename T>
std::uint32_t word(T value) {
  static_assert(sizeof(T) == 4);
  std::uint32_t w;
  std::memcpy(&w, &value, sizeof w);
  return w;
}

template <typename Function, typename... Args>
ShimCall callThroughShim(Function function, bool returnsFloat, Args... args) {
  const std::uint32_t words[] = {word(args)...};
  ShimCall call{};
  call.function = reinterpret_cast<const void*>(function);
  call.words = words;
  call.count = sizeof...(Args);
  call.offset = callOffsets[static_cast<std::size_t>(shimStats.calls) % callOffsets.size()];
  call.returnsFloat = returnsFloat ? 1 : 0;
  shimCall(&call);
  ++shimStats.calls;
  if (call.espAfter != call.espBefore) {
    // A callee that removes its own arguments leaves the stack this much higher.
    if (shimStats.unbalanced++ == 0) {
      std::fprintf(stderr, "host_check: FAIL: the stack pointer moved by %ld bytes across a call\n",
                   static_cast<long>(call.espAfter) - static_cast<long>(call.espBefore));
    }
  }
  if (call.kept != 1 && shimStats.clobbered++ == 0) {
    std::fprintf(stderr, "host_check: FAIL: a call did not keep ebx, esi and edi\n");
  }
  constexpr std::uint32_t kFpuTop = 0x3800;  // x87 stack top: 0 when the stack is empty
  if ((call.fpuStatus & kFpuTop) != 0 && shimStats.fpuLeft++ == 0) {
    std::fprintf(stderr, "host_check: FAIL: a call left values on the x87 stack\n");
  }
  return call;
}
#endif

AEffect* callMain(PluginEntry entry, audioMasterCallback host) {
#ifdef MORVEL_CALL_SHIM
  return reinterpret_cast<AEffect*>(callThroughShim(entry, false, host).eax);
#else
  return entry(host);
#endif
}

intptr dispatch(AEffect* effect, int32 opcode, int32 index = 0, intptr value = 0,
                void* ptr = nullptr, float opt = 0.0f) {
#ifdef MORVEL_CALL_SHIM
  return static_cast<intptr>(
      callThroughShim(effect->dispatcher, false, effect, opcode, index, value, ptr, opt).eax);
#else
  return effect->dispatcher(effect, opcode, index, value, ptr, opt);
#endif
}

void callProcess(AEffect* effect, bool replacing, float** inputs, float** outputs, int32 frames) {
  const AEffectProcessProc function = replacing ? effect->processReplacing : effect->process;
#ifdef MORVEL_CALL_SHIM
  callThroughShim(function, false, effect, inputs, outputs, frames);
#else
  function(effect, inputs, outputs, frames);
#endif
}

void callSetParameter(AEffect* effect, int32 index, float value) {
#ifdef MORVEL_CALL_SHIM
  callThroughShim(effect->setParameter, false, effect, index, value);
#else
  effect->setParameter(effect, index, value);
#endif
}

float callGetParameter(AEffect* effect, int32 index) {
#ifdef MORVEL_CALL_SHIM
  return callThroughShim(effect->getParameter, true, effect, index).st0;
#else
  return effect->getParameter(effect, index);
#endif
}

// One request the plug-in made of the host.
struct HostRequest {
  AEffect* effect;
  int32 opcode;
  int32 index;
  intptr value;
  void* ptr;
  float opt;
};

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

// ---- The version query of main ---------------------------------------------

// A host that answers every request with `versionAnswer` and notes each one.
intptr versionAnswer = 0;
std::vector<HostRequest> versionRequests;
intptr versionHost(AEffect* effect, int32 opcode, int32 index, intptr value, void* ptr, float opt) {
  versionRequests.push_back({effect, opcode, index, value, ptr, opt});
  return versionAnswer;
}

// main asks exactly once, with no record and all other arguments zero; an
// answer of 0 (at the full width of the answer) gets no effect, any other
// answer one that closes cleanly.
void checkVersionQuery(PluginEntry entry) {
  std::vector<intptr> answers = {0, 1, 2, -1};
  if constexpr (sizeof(intptr) == 8) {
    answers.push_back(static_cast<intptr>(0x100000000u));  // zero in its lower half only
  }
  for (intptr answer : answers) {
    char what[96];
    std::snprintf(what, sizeof what, "main with the host's version answer %lld",
                  static_cast<long long>(answer));
    versionAnswer = answer;
    versionRequests.clear();
    AEffect* effect = callMain(entry, versionHost);
    checkNumber(static_cast<intptr>(versionRequests.size()), 1, what);
    if (!versionRequests.empty()) {
      const HostRequest& r = versionRequests[0];
      check(r.effect == nullptr && r.opcode == audioMasterVersion && r.index == 0 && r.value == 0 &&
                r.ptr == nullptr && r.opt == 0.0f,
            "main's version query has no record, opcode 1 and all other arguments zero");
    }
    if (answer == 0) {
      check(effect == nullptr, what);
      continue;
    }
    check(effect != nullptr && effect->magic == kEffectMagic, what);
    if (effect != nullptr) {
      checkNumber(dispatch(effect, effClose), 1, "close answer");
    }
  }
}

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
#ifdef MORVEL_PE_LOADER
bool endsWith(const char* text, const char* suffix) {
  const std::size_t n = std::strlen(text), m = std::strlen(suffix);
  return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

// The shipped 32-bit Windows DLL, its own code run by the PE loader: the same
// export checks as on Windows, and every call made the way Windows hosts do.
PluginEntry loadWindowsDll(const char* path) {
  static pe::Image image;
  std::string error;
  if (!pe::load(path, image, error)) {
    std::fprintf(stderr, "host_check: %s: cannot load: %s\n", path, error.c_str());
    return nullptr;
  }
  checkNumber(static_cast<intptr>(image.exportNames.size()), 1, "number of exported names");
  checkNumber(static_cast<intptr>(image.exportedFunctions), 1, "number of exported functions");
  if (!image.exportNames.empty()) {
    checkText(image.exportNames[0].c_str(), "main", "exported name");
  }
  void* proc = pe::exportAddress(image, "main");
  if (proc == nullptr) {
    std::fprintf(stderr, "host_check: %s: no exported function main\n", path);
    return nullptr;
  }
  callOffsets = kWindowsCallOffsets;
  PluginEntry entry;
  std::memcpy(&entry, &proc, sizeof entry);
  return entry;
}
#endif

PluginEntry loadEntry(const char* path) {
#ifdef MORVEL_PE_LOADER
  if (endsWith(path, ".dll")) {
    return loadWindowsDll(path);
  }
#endif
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
      if (change.block == block) {
        callSetParameter(effect, change.index, change.value);
      }
    }

    list.numEvents = 0;
    while (nextNote < phrase.size() && phrase[nextNote].time < position + length &&
           list.numEvents < kMaxEventsPerBlock) {
      const MidiNote& note = phrase[nextNote++];
      VstMidiEvent& e = midi[list.numEvents];
      std::memset(&e, 0, sizeof e);
      e.type = kVstMidiType;
      e.byteSize = sizeof(VstMidiEvent);
      e.deltaFrames = fixed_session::deliveryOffset(note, position);
      e.midiData[0] = note.status;
      e.midiData[1] = note.data1;
      e.midiData[2] = note.data2;
      list.events[list.numEvents++] = reinterpret_cast<VstEvent*>(&e);
    }
    if (list.numEvents > 0) {
      dispatch(effect, effProcessEvents, 0, 0, &list);
    }

    for (int32 i = 0; i < length; ++i) {
      input[i] = fixed_session::inputSample(position + i);
    }
    float* inputs[] = {input.data()};
    float* outputs[] = {output.data()};
    if (block % 3 == 2) {
      // process adds to the buffer: start from silence.
      std::fill(output.begin(), output.end(), 0.0f);
      callProcess(effect, false, inputs, outputs, length);
    } else {
      std::fill(output.begin(), output.end(), 12345.0f);  // must be overwritten
      callProcess(effect, true, inputs, outputs, length);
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
  if (entry == nullptr) {
    return 2;
  }

  checkVersionQuery(entry);

  AEffect* effect = callMain(entry, hostCallback);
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
  dispatch(effect, effGetVendorString, 0, 0, text, 0.0f);
  checkText(text, "Vantrelmuskar", "vendor string");
  std::memset(text, 0, sizeof text);
  dispatch(effect, effGetProductString, 0, 0, text, 0.0f);
  checkText(text, "Morvel", "product string");
  std::memset(text, 0, sizeof text);
  dispatch(effect, effGetParamName, 0, 0, text, 0.0f);
  checkText(text, "Dynamics", "name of parameter 0");
  char canDoMidi[] = "receiveVstMidiEvent";
  checkNumber(dispatch(effect, effCanDo, 0, 0, canDoMidi, 0.0f), 1, "canDo receiveVstMidiEvent");
  char canDoOther[] = "receiveVstTimeInfo";
  checkNumber(dispatch(effect, effCanDo, 0, 0, canDoOther, 0.0f), -1, "canDo receiveVstTimeInfo");
  checkNumber(dispatch(effect, effGetVstVersion, 0, 0, nullptr, 0.0f), 2, "interface version");

  // Set up and switch on, as hosts do; switching on asks for MIDI.
  dispatch(effect, effOpen, 0, 0, nullptr, 0.0f);
  dispatch(effect, effSetSampleRate, 0, 0, nullptr, static_cast<float>(kSampleRate));
  dispatch(effect, effSetBlockSize, 0, kMaxBlock, nullptr, 0.0f);
  dispatch(effect, effMainsChanged, 0, 1, nullptr, 0.0f);
  checkNumber(hostLog.wantEventsRequests, 1, "MIDI requests after switching on");
  checkNumber(hostLog.lastWantEventsValue, 1, "value of the MIDI request");

  if (effect->numInputs != 1 || effect->numOutputs != 1) {
    std::fprintf(stderr, "host_check: %s: not a one-in, one-out effect; no session played\n", path);
    return 1;
  }
  // The float result comes back the platform's way, bit for bit.
  check(callGetParameter(effect, 1) == 0.2f, "Decay reads 0.2 before the session");
  const fixed_session::Result session = playSession(effect);
  check(session.finite, "every output sample is finite");
  check(session.peak > 0.001f, "the session is audible");
  check(session.peak < 8.0f, "the output stays in range");

  dispatch(effect, effMainsChanged, 0, 0, nullptr, 0.0f);
  checkNumber(dispatch(effect, effClose, 0, 0, nullptr, 0.0f), 1, "close answer");

#ifdef MORVEL_CALL_SHIM
  failures += static_cast<int>(shimStats.unbalanced + shimStats.clobbered + shimStats.fpuLeft);
  std::printf("calls %ld through the shim at stack offsets", shimStats.calls);
  for (std::uint32_t offset : callOffsets) std::printf(" %u", offset);
  std::printf(" (mod 16): %ld moved the stack, %ld lost a saved register, %ld left the x87 stack\n",
              shimStats.unbalanced, shimStats.clobbered, shimStats.fpuLeft);
#endif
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
