// SPDX-License-Identifier: ISC
// The base effect class: dispatcher opcodes 0 to 24, neutral defaults, the
// flag and record setters and the five basic host requests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "probe_effect.h"
#include "recording_host.h"

namespace {

// An effect that keeps every default of the framework.
class PlainEffect : public AudioEffectX {
public:
  // Keeps every operation at the framework's default except process, which must be given; the
  // accessors read the record's flags and the protected rate and block-size fields.
  explicit PlainEffect(audioMasterCallback master = nullptr, int32 programs = 1)
      : AudioEffectX(master, programs, 2) {}
  void process(float**, float**, int32) override {}
  int32 flags() { return getAeffect()->flags; }
  float sampleRateField() const { return sampleRate; }
  int32 blockSizeField() const { return blockSize; }
};

// A fixed non-null address passed as ptr, so expected log texts can name it through $P.
void* const kPtr = reinterpret_cast<void*>(0x1000);

std::string pointerText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// "$P" in an expected call stands for kPtr.
std::string expand(std::string s) {
  // Searches from the start again after each replacement; %p output holds no "$P", so the loop
  // ends.
  for (auto at = s.find("$P"); at != std::string::npos; at = s.find("$P")) {
    s.replace(at, 2, pointerText(kPtr));
  }
  return s;
}

// One dispatcher call and what it must do: the logged operation text and the answer returned to
// the host.
struct BaseOpcodeCase {
  int32 opcode;
  int32 index;
  intptr value;
  float opt;
  const char* call;  // empty: no operation is called
  intptr answer;
};

// Lets gtest name a failing case by its opcode and arguments instead of dumping raw bytes.
void PrintTo(const BaseOpcodeCase& c, std::ostream* os) {
  *os << "opcode " << c.opcode << " index " << c.index << " value " << c.value;
}

class BaseDispatcher : public ::testing::TestWithParam<BaseOpcodeCase> {};

// The probe answers 42 to long operations and 0.5 to getVu.
TEST_P(BaseDispatcher, RoutesTheOpcodeToItsOperationAndConvertsTheAnswer) {
  const BaseOpcodeCase& c = GetParam();
  ProbeEffect effect;
  effect.longAnswer = 42;
  effect.floatAnswer = 0.5f;

  intptr answer = effect.dispatcher(c.opcode, c.index, c.value, kPtr, c.opt);

  EXPECT_EQ(answer, c.answer);
  // An empty expected call means the dispatcher must answer without reaching any operation.
  if (c.call[0] == 0) {
    EXPECT_TRUE(effect.log.empty()) << effect.last();
  } else {
    ASSERT_EQ(effect.log.size(), 1u);
    EXPECT_EQ(effect.last(), expand(c.call));
  }
}

// Notable rows: program 1 is refused while 0 and -1 pass, any nonzero mains value including -5
// resumes, a nonzero getChunk or setChunk index means true, effIdentify answers the code of
// 'N','v','E','f' without a call, and unknown opcodes answer 0 untouched.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, BaseDispatcher,
    ::testing::Values(
        BaseOpcodeCase{effOpen, 0, 0, 0, "open()", 0},
        BaseOpcodeCase{effClose, 0, 0, 0, "close()", 0},
        BaseOpcodeCase{effSetProgram, 0, 0, 0, "setProgram(0)", 0},
        BaseOpcodeCase{effSetProgram, 0, -1, 0, "setProgram(-1)", 0},
        BaseOpcodeCase{effSetProgram, 0, 1, 0, "", 0},
        BaseOpcodeCase{effGetProgram, 0, 0, 0, "getProgram()", 42},
        BaseOpcodeCase{effSetProgramName, 0, 0, 0, "setProgramName($P)", 0},
        BaseOpcodeCase{effGetProgramName, 0, 0, 0, "getProgramName($P)", 0},
        BaseOpcodeCase{effGetParamLabel, 3, 0, 0, "getParameterLabel(3,$P)", 0},
        BaseOpcodeCase{effGetParamDisplay, 3, 0, 0, "getParameterDisplay(3,$P)", 0},
        BaseOpcodeCase{effGetParamName, 3, 0, 0, "getParameterName(3,$P)", 0},
        BaseOpcodeCase{effGetVu, 0, 0, 0, "getVu()", 16383},
        BaseOpcodeCase{effSetSampleRate, 0, 0, 48000, "setSampleRate(48000)", 0},
        BaseOpcodeCase{effSetBlockSize, 0, 512, 0, "setBlockSize(512)", 0},
        BaseOpcodeCase{effMainsChanged, 0, 0, 0, "suspend()", 0},
        BaseOpcodeCase{effMainsChanged, 0, 1, 0, "resume()", 0},
        BaseOpcodeCase{effMainsChanged, 0, -5, 0, "resume()", 0},
        BaseOpcodeCase{effEditGetRect, 0, 0, 0, "", 0}, BaseOpcodeCase{effEditOpen, 0, 0, 0, "", 0},
        BaseOpcodeCase{effEditClose, 0, 0, 0, "", 0}, BaseOpcodeCase{effEditDraw, 0, 0, 0, "", 0},
        BaseOpcodeCase{effEditMouse, 0, 0, 0, "", 0}, BaseOpcodeCase{effEditKey, 0, 0, 0, "", 0},
        BaseOpcodeCase{effEditIdle, 0, 0, 0, "", 0}, BaseOpcodeCase{effEditTop, 0, 0, 0, "", 0},
        BaseOpcodeCase{effEditSleep, 0, 0, 0, "", 0},
        BaseOpcodeCase{effIdentify, 0, 0, 0, "", 0x4E764566},
        BaseOpcodeCase{effGetChunk, 7, 0, 0, "getChunk($P,true)", 42},
        BaseOpcodeCase{effGetChunk, 0, 0, 0, "getChunk($P,false)", 42},
        BaseOpcodeCase{effSetChunk, 0, 99, 0, "setChunk($P,99,false)", 42},
        BaseOpcodeCase{effSetChunk, 1, 99, 0, "setChunk($P,99,true)", 42},
        BaseOpcodeCase{-1, 0, 0, 0, "", 0}, BaseOpcodeCase{59, 0, 0, 0, "", 0},
        BaseOpcodeCase{100, 0, 0, 0, "", 0},
        BaseOpcodeCase{std::numeric_limits<int32>::min(), 0, 0, 0, "", 0}));

// The level is scaled by 32767 and truncated: 0.5 gives 16383.5, cut to 16383, and -0.5 gives
// -16383; NaN gives 0, and 1.0e30f is a multiple of 2^76, so its low 32 bits are all zero.
TEST(BaseDispatcher, VuLevelIsTruncatedTowardZero) {
  struct Case {
    float level;
    intptr answer;
  };
  const Case cases[] = {
      {0.0f, 0},       {1.0f, 32767},      {0.5f, 16383}, {-0.5f, -16383},
      {-1.0f, -32767}, {std::nanf(""), 0}, {1.0e30f, 0}};  // far out of range: low 32 bits of the
                                                           // truncation
  for (const Case& c : cases) {
    ProbeEffect effect;
    effect.floatAnswer = c.level;
    EXPECT_EQ(effect.dispatcher(effGetVu, 0, 0, nullptr, 0), c.answer) << "level " << c.level;
  }
}

// Values a 64-bit host can pass whose upper half is not the sign of the lower
// one; on 32-bit targets `value` is 32 bits wide and they cannot occur.
constexpr bool kWideValues = sizeof(intptr) == 8;
// Keeps the bit pattern unchanged while converting to intptr.
intptr wide(std::uint64_t bits) { return static_cast<intptr>(bits); }

// The program number is checked and stored as the same 32-bit number.
TEST(BaseDispatcher, ProgramNumberBelowTheCountIsStoredAndReported) {
  // Set before each case through the dispatcher itself: -7 is below the count of one, so it is
  // stored, and a refused case leaves it in place.
  constexpr int32 kBefore = -7;  // a program number no case sets
  struct Case {
    intptr value;
    int32 program;  // kBefore: ignored
  };
  std::vector<Case> cases = {{0, 0}, {-1, -1}, {1, kBefore}, {5, kBefore}};
  if (kWideValues) {
    // Only the low 32 bits count, read as signed: 0xFFFFFFFF00000001 becomes 1 and is refused,
    // 0x0000000100000000 and 0x8000000000000000 become 0, and 0x00000001FFFFFFFF becomes -1.
    cases.insert(cases.end(), {{wide(0xFFFFFFFF00000001u), kBefore},
                               {wide(0x0000000100000005u), kBefore},
                               {wide(0x0000000100000000u), 0},
                               {wide(0x8000000000000000u), 0},
                               {wide(0x00000001FFFFFFFFu), -1}});
  }
  for (const Case& c : cases) {
    PlainEffect effect;  // one program
    effect.dispatcher(effSetProgram, 0, kBefore, nullptr, 0);
    EXPECT_EQ(effect.dispatcher(effSetProgram, 0, c.value, nullptr, 0), 0);
    EXPECT_EQ(effect.dispatcher(effGetProgram, 0, 0, nullptr, 0), c.program)
        << "value 0x" << std::hex << static_cast<std::uint64_t>(c.value);
  }
}

// The rate travels in opt and the block size in value; both getters must return what the fields
// hold.
TEST(BaseDispatcher, RateAndBlockSizeReachTheirFields) {
  PlainEffect effect;
  effect.dispatcher(effSetSampleRate, 0, 0, nullptr, 96000.0f);
  effect.dispatcher(effSetBlockSize, 0, 64, nullptr, 0);
  EXPECT_EQ(effect.sampleRateField(), 96000.0f);
  EXPECT_EQ(effect.blockSizeField(), 64);
  EXPECT_EQ(effect.getSampleRate(), 96000.0f);
  EXPECT_EQ(effect.getBlockSize(), 64);
}

TEST(BaseDispatcher, NullTextPointerIsIgnored) {
  // Walks every opcode from effSetProgramName to effGetParamName; with a null pointer none may
  // reach its operation, and each answers 0.
  for (int32 opcode = effSetProgramName; opcode <= effGetParamName; ++opcode) {
    ProbeEffect effect;
    EXPECT_EQ(effect.dispatcher(opcode, 0, 0, nullptr, 0), 0) << "opcode " << opcode;
    EXPECT_TRUE(effect.log.empty()) << "opcode " << opcode << " called " << effect.last();
  }
}

// Starts from four 'x' bytes so the test sees that each default writes the terminator at text[0]
// and nothing past it.
TEST(BaseDefaults, TextOperationsWriteExactlyOneZeroByte) {
  PlainEffect effect;
  for (int32 opcode = effSetProgramName; opcode <= effGetParamName; ++opcode) {
    char text[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(effect.dispatcher(opcode, 0, 0, text, 0), 0);
    EXPECT_EQ(text[0], 0) << "opcode " << opcode;
    EXPECT_EQ(std::string(text + 1, 3), "xxx") << "opcode " << opcode;
  }
}

TEST(BaseDefaults, NeutralAnswers) {
  PlainEffect effect;
  char buf[8] = {};
  void* data = kPtr;
  EXPECT_EQ(effect.getParameter(0), 0.0f);
  EXPECT_EQ(effect.getVu(), 0.0f);
  EXPECT_EQ(effect.dispatcher(effGetVu, 0, 0, nullptr, 0), 0);
  // getChunk gets the address of a pointer; the default must leave that pointer as it was and
  // answer 0.
  EXPECT_EQ(effect.dispatcher(effGetChunk, 1, 0, &data, 0), 0);
  EXPECT_EQ(data, kPtr);  // nothing written
  EXPECT_EQ(effect.dispatcher(effSetChunk, 1, 8, buf, 0), 0);
  // Every editor opcode answers 0 even with nonzero arguments, and no editor flag is set.
  for (int32 opcode = effEditGetRect; opcode <= effEditSleep; ++opcode) {
    EXPECT_EQ(effect.dispatcher(opcode, 1, 1, buf, 1.0f), 0);
  }
  EXPECT_EQ(effect.flags() & effFlagsHasEditor, 0);
}

struct FlagCase {
  const char* name;
  void (*set)(AudioEffectX&, bool);
  int32 bit;
};

TEST(FlagSetters, EachSetsAndClearsItsOwnBitOnly) {
  // Capture-less lambdas convert to the plain function pointers FlagCase holds.
  const FlagCase cases[] = {
      {"hasClip", [](AudioEffectX& e, bool s) { e.hasClip(s); }, 1 << 1},
      {"hasVu", [](AudioEffectX& e, bool s) { e.hasVu(s); }, 1 << 2},
      {"canMono", [](AudioEffectX& e, bool s) { e.canMono(s); }, 1 << 3},
      {"canProcessReplacing", [](AudioEffectX& e, bool s) { e.canProcessReplacing(s); }, 1 << 4},
      {"programsAreChunks", [](AudioEffectX& e, bool s) { e.programsAreChunks(s); }, 1 << 5},
      {"isSynth", [](AudioEffectX& e, bool s) { e.isSynth(s); }, 1 << 8},
      {"noTail", [](AudioEffectX& e, bool s) { e.noTail(s); }, 1 << 9},
      {"wantAsyncOperation", [](AudioEffectX& e, bool s) { e.wantAsyncOperation(s); }, 1 << 10},
      {"hasExternalBuffer", [](AudioEffectX& e, bool s) { e.hasExternalBuffer(s); }, 1 << 11},
  };
  for (const FlagCase& c : cases) {
    // 0x0F3E has bits 1 to 5 and 8 to 11 set, every bit in the table; removing the tested bit
    // leaves all other flags on, so a setter touching a neighbour shows up.
    for (int32 others : {0, 0x0F3E & ~c.bit}) {
      RecordingHost host;
      PlainEffect effect(RecordingHost::callback);
      effect.getAeffect()->flags = others;
      c.set(effect, true);
      EXPECT_EQ(effect.flags(), others | c.bit) << c.name;
      // Setting again must keep the bit rather than toggle it.
      c.set(effect, true);
      EXPECT_EQ(effect.flags(), others | c.bit) << c.name << " set twice";
      c.set(effect, false);
      EXPECT_EQ(effect.flags(), others) << c.name;
      // None of the flag setters calls the host.
      EXPECT_TRUE(host.calls.empty()) << c.name;
    }
  }
}

TEST(FlagSetters, CombineAsBits) {
  PlainEffect effect;
  effect.hasVu(true);
  effect.hasClip(true);
  // hasClip is bit 1 (2) and hasVu bit 2 (4), so together 6; clearing hasVu leaves 2.
  EXPECT_EQ(effect.flags(), 6);
  effect.hasVu(false);
  EXPECT_EQ(effect.flags(), 2);
}

TEST(RecordSetters, StoreIntoTheirFields) {
  PlainEffect effect;
  AEffect* e = effect.getAeffect();
  effect.setUniqueID(fourCharCode('T', 'e', 's', 't'));
  effect.setNumInputs(3);
  effect.setNumOutputs(4);
  effect.setInitialDelay(128);
  effect.setRealtimeQualities(5);
  effect.setOfflineQualities(6);
  EXPECT_EQ(e->uniqueID, 0x54657374);
  EXPECT_EQ(e->numInputs, 3);
  EXPECT_EQ(e->numOutputs, 4);
  EXPECT_EQ(e->initialDelay, 128);
  EXPECT_EQ(e->realQualities, 5);
  EXPECT_EQ(e->offQualities, 6);
  // None of these setters may touch the flags.
  EXPECT_EQ(e->flags, 0);
}

// ---- The five basic host requests. ----

void expectCall(const HostCall& call, AEffect* effect, int32 opcode, int32 index, intptr value,
                float opt) {
  EXPECT_EQ(call.effect, effect);
  EXPECT_EQ(call.opcode, opcode);
  EXPECT_EQ(call.index, index);
  EXPECT_EQ(call.value, value);
  EXPECT_EQ(call.ptr, nullptr);
  // opt is compared by bits so that -0.0 and 0.0, or different NaN payloads, are told apart.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(call.opt), std::bit_cast<std::uint32_t>(opt));
}

TEST(BaseHostRequests, MasterVersionCountsASilentHostAsOne) {
  RecordingHost host;
  PlainEffect effect(RecordingHost::callback);
  host.answer = 0;
  // A host answering 0 is counted as version 1; a nonzero answer such as 2 is passed through.
  EXPECT_EQ(effect.getMasterVersion(), 1);
  host.answer = 2;
  EXPECT_EQ(effect.getMasterVersion(), 2);
  ASSERT_EQ(host.calls.size(), 2u);
  expectCall(host.calls[0], effect.getAeffect(), audioMasterVersion, 0, 0, 0.0f);
}

// One rule for every host answer that is tested for zero: the full width of
// the answer counts, so an answer whose lower 32 bits alone are zero is no
// silent host and no connected pin.
TEST(BaseHostRequests, AnswersAreTestedForZeroAtFullWidth) {
  struct Case {
    intptr answer;
    int32 version;
    bool connected;
  };
  // The columns give the version getMasterVersion must report and whether a pin counts as
  // connected; connected holds only for a zero answer.
  std::vector<Case> cases = {{0, 1, true}, {1, 1, false}, {2, 2, false}, {-1, -1, false}};
  if (kWideValues) {
    // Worked: 0x0000000100000000 is nonzero, so neither silent nor connected, yet its low 32 bits
    // give version 0; 0x0000000100000960 gives 0x960, which is 2400.
    cases.insert(cases.end(), {{wide(0x0000000100000000u), 0, false},
                               {wide(0xFFFFFFFF00000000u), 0, false},
                               {wide(0x0000000100000960u), 2400, false}});
  }
  for (const Case& c : cases) {
    RecordingHost host;
    PlainEffect effect(RecordingHost::callback);
    host.answer = c.answer;
    const auto shown = static_cast<std::uint64_t>(c.answer);
    EXPECT_EQ(effect.getMasterVersion(), c.version) << "answer 0x" << std::hex << shown;
    EXPECT_EQ(effect.isInputConnected(0), c.connected) << "answer 0x" << std::hex << shown;
    EXPECT_EQ(effect.isOutputConnected(0), c.connected) << "answer 0x" << std::hex << shown;
  }
}

TEST(BaseHostRequests, CurrentIdAndIdle) {
  RecordingHost host;
  PlainEffect effect(RecordingHost::callback);
  host.answer = -77;
  // The current unique id is the host's answer unchanged, -77 here.
  EXPECT_EQ(effect.getCurrentUniqueId(), -77);
  effect.masterIdle();
  ASSERT_EQ(host.calls.size(), 2u);
  expectCall(host.calls[0], effect.getAeffect(), audioMasterCurrentId, 0, 0, 0.0f);
  expectCall(host.calls[1], effect.getAeffect(), audioMasterIdle, 0, 0, 0.0f);
}

TEST(BaseHostRequests, PinConnectedMeansAnAnswerOfZero) {
  RecordingHost host;
  PlainEffect effect(RecordingHost::callback);
  host.answer = 0;
  EXPECT_TRUE(effect.isInputConnected(3));
  EXPECT_TRUE(effect.isOutputConnected(2));
  host.answer = 1;
  EXPECT_FALSE(effect.isInputConnected(3));
  host.answer = -1;
  EXPECT_FALSE(effect.isOutputConnected(2));
  // The pin number goes in index, and value tells input (0) from output (1).
  ASSERT_EQ(host.calls.size(), 4u);
  expectCall(host.calls[0], effect.getAeffect(), audioMasterPinConnected, 3, 0, 0.0f);
  expectCall(host.calls[1], effect.getAeffect(), audioMasterPinConnected, 2, 1, 0.0f);
}

TEST(BaseHostRequests, AutomationSetsTheParameterBeforeTellingTheHost) {
  RecordingHost host;
  ProbeEffect effect(RecordingHost::callback);
  std::string seenByHost;
  // Records the probe's log at the moment the host is called, to show setParameter has already
  // run.
  host.respond = [&](const HostCall&) {
    seenByHost = effect.last();
    return intptr{0};
  };
  effect.setParameterAutomated(4, 0.75f);
  EXPECT_EQ(seenByHost, "setParameter(4,0.75)");
  ASSERT_EQ(host.calls.size(), 1u);
  // The parameter index goes in index and its value in opt.
  expectCall(host.calls[0], effect.getAeffect(), audioMasterAutomate, 4, 0, 0.75f);
}

TEST(BaseHostRequests, WithoutACallbackNothingIsSentAndDefaultsAnswer) {
  ProbeEffect effect(nullptr);
  // With no callback the requests fall back to defaults: version 1, id 0, every pin connected, and
  // automation still sets the parameter.
  EXPECT_EQ(effect.getMasterVersion(), 1);
  EXPECT_EQ(effect.getCurrentUniqueId(), 0);
  effect.masterIdle();
  EXPECT_TRUE(effect.isInputConnected(0));
  EXPECT_TRUE(effect.isOutputConnected(0));
  effect.setParameterAutomated(1, 0.5f);
  EXPECT_EQ(effect.last(), "setParameter(1,0.5)");
}

}  // namespace
