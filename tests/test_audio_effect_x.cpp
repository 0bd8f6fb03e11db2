// SPDX-License-Identifier: ISC
// The extended effect class: dispatcher opcodes 25 to 58 with their answer
// conversions, the host requests 6 to 42 with their argument placement and
// answer conversions, and the capability vocabularies.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "probe_effect.h"
#include "recording_host.h"

namespace {

// A concrete effect that overrides only process, so every other virtual keeps the class's default
// answer; the two accessors read back the inherited sampleRate and blockSize fields so tests can
// check what the dispatcher stored.
class PlainEffect : public AudioEffectX {
public:
  // The callback defaults to null so a test can build an effect with no host at all; host tests
  // pass RecordingHost::callback instead.
  explicit PlainEffect(audioMasterCallback master = nullptr) : AudioEffectX(master, 1, 2) {}
  void process(float**, float**, int32) override {}
  float sampleRateField() const { return sampleRate; }
  int32 blockSizeField() const { return blockSize; }
};

// Two distinct fixed addresses that serve only as markers: they are compared by value and printed,
// so any nonzero, different values would do.
void* const kPtr = reinterpret_cast<void*>(0x1000);
void* const kOtherPtr = reinterpret_cast<void*>(0x2000);
// The integer form of kPtr, which is what the dispatcher must answer for operations that return
// the probe's pointer answer.
const intptr kPtrValue = reinterpret_cast<intptr>(kPtr);

// Expected call text is built with %p, so it follows the platform's own pointer format rather than
// a fixed spelling; 32 bytes leaves room for any rendering of a 64-bit address.
std::string pointerText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// "$P" stands for kPtr and "$Q" for kOtherPtr in an expected call.
std::string expand(std::string s) {
  // Each "$" and the letter after it are replaced together (two characters), and the search
  // restarts from the front because the inserted text has no "$"; for example
  // "setSpeakerArrangement($Q,$P)" gets kOtherPtr's text first and kPtr's second. Any letter other
  // than P selects kOtherPtr.
  for (auto at = s.find('$'); at != std::string::npos; at = s.find('$')) {
    s.replace(at, 2, pointerText(s[at + 1] == 'P' ? kPtr : kOtherPtr));
  }
  return s;
}

// The probe answers -1 to long operations, kPtr to pointer operations and
// `flag` to bool operations.
struct ExtOpcodeCase {
  // The opcode, index, value and opt are passed to the dispatcher unchanged; ptr is always kPtr.
  int32 opcode;
  int32 index;
  intptr value;
  float opt;
  // The single virtual call the opcode must produce, with "$P" and "$Q" markers still unexpanded.
  const char* call;
  // The expected dispatcher result when the probe's bool answer is true; for long and pointer
  // operations both columns hold the same value because the flag has no effect.
  intptr answerIfTrue;
  intptr answerIfFalse;
};

// Lets gtest name a failing parameter by its three integer fields instead of dumping raw bytes.
void PrintTo(const ExtOpcodeCase& c, std::ostream* os) {
  *os << "opcode " << c.opcode << " index " << c.index << " value " << c.value;
}

class ExtendedDispatcher : public ::testing::TestWithParam<ExtOpcodeCase> {};

TEST_P(ExtendedDispatcher, RoutesTheOpcodeAndConvertsTheAnswer) {
  const ExtOpcodeCase& c = GetParam();
  // Each case runs twice so the bool-to-integer conversion is seen for both answers; for example
  // canParameterBeAutomated must give 1 for true and 0 for false.
  for (bool flag : {true, false}) {
    // A fresh probe per pass keeps the log to this pass's calls only, which the size check below
    // relies on.
    ProbeEffect effect;
    effect.boolAnswer = flag;
    effect.longAnswer = -1;
    effect.wideAnswer = -1;
    effect.pointerAnswer = kPtr;

    intptr answer = effect.dispatcher(c.opcode, c.index, c.value, kPtr, c.opt);

    EXPECT_EQ(answer, flag ? c.answerIfTrue : c.answerIfFalse) << "operation answered " << flag;
    // Each opcode must reach exactly one virtual method; a second logged call would mean the
    // dispatcher also ran some other handler.
    ASSERT_EQ(effect.log.size(), 1u);
    EXPECT_EQ(effect.last(), expand(c.call));
  }
}

// The table fixes the argument placement per opcode: effGetProgramNameIndexed passes value before
// index (value 4, index 3 gives "(4,3,…)"); the connect opcodes turn any nonzero value, including
// -1, into true and always answer 1; offlineNotify takes its bool from index;
// setSpeakerArrangement reads value as the first pointer (0x2000 is kOtherPtr); keysRequired
// answers the inverse of the method; effMainsChanged with value 1 calls resume and answers 0.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, ExtendedDispatcher,
    ::testing::Values(
        ExtOpcodeCase{effProcessEvents, 0, 0, 0, "processEvents($P)", -1, -1},
        ExtOpcodeCase{effCanBeAutomated, 5, 0, 0, "canParameterBeAutomated(5)", 1, 0},
        ExtOpcodeCase{effString2Parameter, 2, 0, 0, "string2parameter(2,$P)", 1, 0},
        ExtOpcodeCase{effGetNumProgramCategories, 0, 0, 0, "getNumCategories()", -1, -1},
        ExtOpcodeCase{effGetProgramNameIndexed, 3, 4, 0, "getProgramNameIndexed(4,3,$P)", 1, 0},
        ExtOpcodeCase{effCopyProgram, 6, 0, 0, "copyProgram(6)", 1, 0},
        ExtOpcodeCase{effConnectInput, 2, 5, 0, "inputConnected(2,true)", 1, 1},
        ExtOpcodeCase{effConnectInput, 2, 0, 0, "inputConnected(2,false)", 1, 1},
        ExtOpcodeCase{effConnectOutput, 3, -1, 0, "outputConnected(3,true)", 1, 1},
        ExtOpcodeCase{effConnectOutput, 3, 0, 0, "outputConnected(3,false)", 1, 1},
        ExtOpcodeCase{effGetInputProperties, 1, 0, 0, "getInputProperties(1,$P)", 1, 0},
        ExtOpcodeCase{effGetOutputProperties, 1, 0, 0, "getOutputProperties(1,$P)", 1, 0},
        ExtOpcodeCase{effGetPlugCategory, 0, 0, 0, "getPlugCategory()", -1, -1},
        ExtOpcodeCase{effGetCurrentPosition, 0, 0, 0, "reportCurrentPosition()", -1, -1},
        ExtOpcodeCase{effGetDestinationBuffer, 0, 0, 0, "reportDestinationBuffer()", kPtrValue,
                      kPtrValue},
        ExtOpcodeCase{effOfflineNotify, 1, 3, 0, "offlineNotify($P,3,true)", 1, 0},
        ExtOpcodeCase{effOfflineNotify, 0, 3, 0, "offlineNotify($P,3,false)", 1, 0},
        ExtOpcodeCase{effOfflinePrepare, 0, 3, 0, "offlinePrepare($P,3)", 1, 0},
        ExtOpcodeCase{effOfflineRun, 0, 3, 0, "offlineRun($P,3)", 1, 0},
        ExtOpcodeCase{effProcessVarIo, 0, 0, 0, "processVariableIo($P)", 1, 0},
        ExtOpcodeCase{effSetSpeakerArrangement, 0, 0x2000, 0, "setSpeakerArrangement($Q,$P)", 1, 0},
        ExtOpcodeCase{effSetBlockSizeAndSampleRate, 0, 256, 22050,
                      "setBlockSizeAndSampleRate(256,22050)", 1, 1},
        ExtOpcodeCase{effSetBypass, 0, 1, 0, "setBypass(true)", 1, 0},
        ExtOpcodeCase{effSetBypass, 0, 0, 0, "setBypass(false)", 1, 0},
        ExtOpcodeCase{effGetEffectName, 0, 0, 0, "getEffectName($P)", 1, 0},
        ExtOpcodeCase{effGetErrorText, 0, 0, 0, "getErrorText($P)", 1, 0},
        ExtOpcodeCase{effGetVendorString, 0, 0, 0, "getVendorString($P)", 1, 0},
        ExtOpcodeCase{effGetProductString, 0, 0, 0, "getProductString($P)", 1, 0},
        ExtOpcodeCase{effGetVendorVersion, 0, 0, 0, "getVendorVersion()", -1, -1},
        ExtOpcodeCase{effVendorSpecific, 7, -3, 1.5f, "vendorSpecific(7,-3,$P,1.5)", -1, -1},
        ExtOpcodeCase{effCanDo, 0, 0, 0, "canDo($P)", -1, -1},
        ExtOpcodeCase{effGetTailSize, 0, 0, 0, "getGetTailSize()", -1, -1},
        ExtOpcodeCase{effIdle, 0, 0, 0, "fxIdle()", -1, -1},
        ExtOpcodeCase{effGetIcon, 0, 0, 0, "getIcon()", kPtrValue, kPtrValue},
        ExtOpcodeCase{effSetViewPosition, 10, 20, 0, "setViewPosition(10,20)", 1, 0},
        ExtOpcodeCase{effGetParameterProperties, 2, 0, 0, "getParameterProperties(2,$P)", 1, 0},
        ExtOpcodeCase{effKeysRequired, 0, 0, 0, "keysRequired()", 0, 1},
        ExtOpcodeCase{effGetVstVersion, 0, 0, 0, "getVstVersion()", -1, -1},
        // Opcodes of the base layer pass through unchanged.
        ExtOpcodeCase{effGetProgram, 0, 0, 0, "getProgram()", -1, -1},
        ExtOpcodeCase{effMainsChanged, 0, 1, 0, "resume()", 0, 0}));

// Goes through the C entry point of the AEffect struct rather than the member dispatcher, so the
// check covers the whole path a host uses.
TEST(ExtendedDispatcher, NegativeAnswersReachTheHostPointerSized) {
  ProbeEffect effect;
  effect.longAnswer = -1;
  AEffect* e = effect.getAeffect();
  intptr answer = e->dispatcher(e, effGetVstVersion, 0, 0, nullptr, 0);
  EXPECT_EQ(answer, intptr{-1});
  // A -1 from a long method must arrive with every bit set, i.e. sign-extended to pointer width
  // rather than widened from 32 bits as an unsigned value.
  EXPECT_EQ(static_cast<std::uintptr_t>(answer), ~std::uintptr_t{0});
}

// Every opcode that hands the effect a text buffer must answer 0 and skip its virtual call when
// ptr is null, even though the probe would answer -1 if it were called.
TEST(ExtendedDispatcher, NullTextPointerIsIgnored) {
  const int32 textOpcodes[] = {
      effString2Parameter, effGetProgramNameIndexed, effGetEffectName, effGetErrorText,
      effGetVendorString,  effGetProductString,      effCanDo};
  for (int32 opcode : textOpcodes) {
    ProbeEffect effect;
    effect.longAnswer = -1;
    // Index and value are 0 here, so the zero result can only come from the null-pointer guard and
    // not from the method.
    EXPECT_EQ(effect.dispatcher(opcode, 0, 0, nullptr, 0), 0) << "opcode " << opcode;
    EXPECT_TRUE(effect.log.empty()) << "opcode " << opcode << " called " << effect.last();
  }
}

// With nothing overridden the dispatcher gives fixed answers: 1 for canBeAutomated even at indexes
// -1 and 9999, 1 program category, 1 for the connect opcodes, 1 for keysRequired (the method's
// false, inverted), 2 for getVstVersion, and 0 for everything else, including the opcodes 59, 100
// and -1.
TEST(ExtendedDefaults, NeutralAnswers) {
  PlainEffect effect;
  char text[16] = "unchanged";
  struct Case {
    int32 opcode;
    int32 index;
    intptr value;
    intptr answer;
  };
  // Each row is opcode, index, value, then the expected answer; the text buffer is passed as ptr
  // throughout, so the null-pointer guard never applies here.
  const Case cases[] = {{effProcessEvents, 0, 0, 0},
                        {effCanBeAutomated, -1, 0, 1},
                        {effCanBeAutomated, 9999, 0, 1},
                        {effString2Parameter, 0, 0, 0},
                        {effGetNumProgramCategories, 0, 0, 1},
                        {effGetProgramNameIndexed, 0, 0, 0},
                        {effCopyProgram, 0, 0, 0},
                        {effConnectInput, 0, 1, 1},
                        {effConnectOutput, 0, 0, 1},
                        {effGetInputProperties, 0, 0, 0},
                        {effGetOutputProperties, 0, 0, 0},
                        {effGetPlugCategory, 0, 0, 0},
                        {effGetCurrentPosition, 0, 0, 0},
                        {effGetDestinationBuffer, 0, 0, 0},
                        {effOfflineNotify, 1, 1, 0},
                        {effOfflinePrepare, 0, 0, 0},
                        {effOfflineRun, 0, 0, 0},
                        {effProcessVarIo, 0, 0, 0},
                        {effSetSpeakerArrangement, 0, 0, 0},
                        {effSetBypass, 0, 1, 0},
                        {effGetEffectName, 0, 0, 0},
                        {effGetErrorText, 0, 0, 0},
                        {effGetVendorString, 0, 0, 0},
                        {effGetProductString, 0, 0, 0},
                        {effGetVendorVersion, 0, 0, 0},
                        {effVendorSpecific, 1, 2, 0},
                        {effCanDo, 0, 0, 0},
                        {effGetTailSize, 0, 0, 0},
                        {effIdle, 0, 0, 0},
                        {effGetIcon, 0, 0, 0},
                        {effSetViewPosition, 1, 2, 0},
                        {effGetParameterProperties, 0, 0, 0},
                        {effKeysRequired, 0, 0, 1},
                        {effGetVstVersion, 0, 0, 2},
                        {59, 0, 0, 0},
                        {100, 0, 0, 0},
                        {-1, 0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(effect.dispatcher(c.opcode, c.index, c.value, text, 0), c.answer)
        << "opcode " << c.opcode;
  }
  EXPECT_STREQ(text, "unchanged");  // no default touches the host's buffer
  // These defaults have no opcode of their own, so they are called directly.
  EXPECT_EQ(effect.getChannelParameter(0, 0), 0.0f);
  EXPECT_EQ(effect.offlineGetNumPasses(), 0);
  EXPECT_EQ(effect.offlineGetNumMetaPasses(), 0);
}

// The category answer depends only on the current synth flag: 0 when it is off and 2 when it is
// on, and clearing the flag goes back to 0.
TEST(ExtendedDefaults, PlugCategoryFollowsTheSynthFlag) {
  PlainEffect effect;
  EXPECT_EQ(effect.dispatcher(effGetPlugCategory, 0, 0, nullptr, 0), 0);
  effect.isSynth(true);
  EXPECT_EQ(effect.dispatcher(effGetPlugCategory, 0, 0, nullptr, 0), 2);
  effect.isSynth(false);
  EXPECT_EQ(effect.dispatcher(effGetPlugCategory, 0, 0, nullptr, 0), 0);
}

// An override that returns true must make the dispatcher answer 0, which confirms that the
// inversion sits in the dispatcher and not in the default method.
TEST(ExtendedDefaults, KeysRequiredIsAnsweredInverted) {
  struct NeedsKeys : PlainEffect {
    bool keysRequired() override { return true; }
  } effect;
  EXPECT_EQ(effect.dispatcher(effKeysRequired, 0, 0, nullptr, 0), 0);
}

// The log holds the one setBlockSizeAndSampleRate call and nothing else, yet both fields change,
// so the default stores 333 and 12000 directly instead of going through separate setters; the rate
// travels in opt.
TEST(ExtendedDefaults, BlockSizeAndRateAreStoredWithoutTheirSetters) {
  ProbeEffect effect;
  EXPECT_EQ(effect.dispatcher(effSetBlockSizeAndSampleRate, 0, 333, nullptr, 12000.0f), 1);
  EXPECT_EQ(effect.log, (std::vector<std::string>{"setBlockSizeAndSampleRate(333,12000)"}));
  EXPECT_EQ(effect.blockSizeField(), 333);
  EXPECT_EQ(effect.sampleRateField(), 12000.0f);
}

// ---- Host requests ----

struct RequestCase {
  // Calls one request method and turns its result into an integer, so bool, pointer, float and
  // integer results share one comparison.
  const char* name;
  std::function<intptr(AudioEffectX&)> request;  // the result as an integer
  // The fields from opcode to opt are the exact call the host must receive.
  int32 opcode;
  int32 index;
  intptr value;
  void* ptr;
  float opt;
  // What RecordingHost returns for that call; result is what the request must then give, and
  // resultWithoutHost is what it must give when the callback is null.
  intptr hostAnswer;
  intptr result;
  intptr resultWithoutHost;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// Bools become 1 or 0 and pointers become their address, matching how the table writes expected
// results.
intptr asInt(bool b) { return b ? 1 : 0; }
intptr asInt(const void* p) { return reinterpret_cast<intptr>(p); }

// The option value only has to arrive unchanged in value for offlineRead and offlineWrite.
const auto kOption = static_cast<VstOfflineOption>(7);
// A global buffer has a fixed address, so the static table can name it as the expected ptr for the
// text requests.
char gText[16];

// The host answers show each conversion: sendVstEventsToHost is true only for an answer of exactly
// 1 (5 and -1 give false); ioChanged, sizeWindow, offlineStart, offlineWrite and closeWindow treat
// any nonzero answer as true; offlineGetCurrentPass turns -5 into 1; updateSampleRate and
// updateBlockSize ignore the answer and return the stored 44100 and 1024. sizeWindow sends width
// as index and height as value, and offlineStart sends its third argument as index and its second
// as value.
const RequestCase kRequests[] = {
    {"wantEvents",
     [](AudioEffectX& e) {
       // wantEvents returns nothing, so the lambda answers 0 in both result columns; the call
       // itself must carry value 1.
       e.wantEvents(1);
       return intptr{0};
     },
     audioMasterWantMidi, 0, 1, nullptr, 0, 5, 0, 0},
    {"getTimeInfo", [](AudioEffectX& e) { return asInt(e.getTimeInfo(3)); }, audioMasterGetTime, 0,
     3, nullptr, 0, 0x3000, 0x3000, 0},
    {"sendVstEventsToHost 1",
     [](AudioEffectX& e) { return asInt(e.sendVstEventsToHost(static_cast<VstEvents*>(kPtr))); },
     audioMasterProcessEvents, 0, 0, kPtr, 0, 1, 1, 0},
    {"sendVstEventsToHost 5",
     [](AudioEffectX& e) { return asInt(e.sendVstEventsToHost(static_cast<VstEvents*>(kPtr))); },
     audioMasterProcessEvents, 0, 0, kPtr, 0, 5, 0, 0},
    {"sendVstEventsToHost -1",
     [](AudioEffectX& e) { return asInt(e.sendVstEventsToHost(static_cast<VstEvents*>(kPtr))); },
     audioMasterProcessEvents, 0, 0, kPtr, 0, -1, 0, 0},
    {"tempoAt", [](AudioEffectX& e) { return intptr{e.tempoAt(480)}; }, audioMasterTempoAt, 0, 480,
     nullptr, 0, 120000, 120000, 0},
    {"getNumAutomatableParameters",
     [](AudioEffectX& e) { return intptr{e.getNumAutomatableParameters()}; },
     audioMasterGetNumAutomatableParameters, 0, 0, nullptr, 0, 9, 9, 0},
    {"getParameterQuantization",
     [](AudioEffectX& e) { return intptr{e.getParameterQuantization()}; },
     audioMasterGetParameterQuantization, 0, 0, nullptr, 0, -9, -9, 0},
    {"ioChanged", [](AudioEffectX& e) { return asInt(e.ioChanged()); }, audioMasterIOChanged, 0, 0,
     nullptr, 0, -1, 1, 0},
    {"needIdle", [](AudioEffectX& e) { return asInt(e.needIdle()); }, audioMasterNeedIdle, 0, 0,
     nullptr, 0, 0, 0, 0},
    {"sizeWindow", [](AudioEffectX& e) { return asInt(e.sizeWindow(300, 200)); },
     audioMasterSizeWindow, 300, 200, nullptr, 0, 2, 1, 0},
    {"updateSampleRate", [](AudioEffectX& e) { return intptr(e.updateSampleRate()); },
     audioMasterGetSampleRate, 0, 0, nullptr, 0, 12345, 44100, 44100},
    {"updateBlockSize", [](AudioEffectX& e) { return intptr{e.updateBlockSize()}; },
     audioMasterGetBlockSize, 0, 0, nullptr, 0, 12345, 1024, 1024},
    {"getInputLatency", [](AudioEffectX& e) { return intptr{e.getInputLatency()}; },
     audioMasterGetInputLatency, 0, 0, nullptr, 0, 64, 64, 0},
    {"getOutputLatency", [](AudioEffectX& e) { return intptr{e.getOutputLatency()}; },
     audioMasterGetOutputLatency, 0, 0, nullptr, 0, 65, 65, 0},
    {"getPreviousPlug", [](AudioEffectX& e) { return asInt(e.getPreviousPlug(5)); },
     audioMasterGetPreviousPlug, 0, 0, nullptr, 0, 0x4000, 0x4000, 0},
    {"getNextPlug", [](AudioEffectX& e) { return asInt(e.getNextPlug(5)); }, audioMasterGetNextPlug,
     0, 0, nullptr, 0, 0x4000, 0x4000, 0},
    {"willProcessReplacing", [](AudioEffectX& e) { return intptr{e.willProcessReplacing()}; },
     audioMasterWillReplaceOrAccumulate, 0, 0, nullptr, 0, 2, 2, 0},
    {"getCurrentProcessLevel", [](AudioEffectX& e) { return intptr{e.getCurrentProcessLevel()}; },
     audioMasterGetCurrentProcessLevel, 0, 0, nullptr, 0, 3, 3, 0},
    {"getAutomationState", [](AudioEffectX& e) { return intptr{e.getAutomationState()}; },
     audioMasterGetAutomationState, 0, 0, nullptr, 0, 4, 4, 0},
    {"offlineStart",
     [](AudioEffectX& e) { return asInt(e.offlineStart(static_cast<VstAudioFile*>(kPtr), 3, 4)); },
     audioMasterOfflineStart, 4, 3, kPtr, 0, 7, 1, 0},
    {"offlineRead source",
     [](AudioEffectX& e) {
       // Reading the source selects index 1, and a host answer of 1 gives true.
       return asInt(e.offlineRead(static_cast<VstOfflineTask*>(kPtr), kOption, true));
     },
     audioMasterOfflineRead, 1, 7, kPtr, 0, 1, 1, 0},
    {"offlineRead destination",
     [](AudioEffectX& e) {
       // Reading the destination sends index 0; here the host answer of 0 must come back as false.
       return asInt(e.offlineRead(static_cast<VstOfflineTask*>(kPtr), kOption, false));
     },
     audioMasterOfflineRead, 0, 7, kPtr, 0, 0, 0, 0},
    {"offlineWrite",
     [](AudioEffectX& e) {
       return asInt(e.offlineWrite(static_cast<VstOfflineTask*>(kPtr), kOption));
     },
     audioMasterOfflineWrite, 0, 7, kPtr, 0, -2, 1, 0},
    {"offlineGetCurrentPass", [](AudioEffectX& e) { return intptr{e.offlineGetCurrentPass()}; },
     audioMasterOfflineGetCurrentPass, 0, 0, nullptr, 0, -5, 1, 0},
    {"offlineGetCurrentMetaPass",
     [](AudioEffectX& e) { return intptr{e.offlineGetCurrentMetaPass()}; },
     audioMasterOfflineGetCurrentMetaPass, 0, 0, nullptr, 0, 0, 0, 0},
    {"setOutputSamplerate",
     [](AudioEffectX& e) {
       // The rate travels in opt, and any host answer is discarded.
       e.setOutputSamplerate(48000.0f);
       return intptr{0};
     },
     audioMasterSetOutputSampleRate, 0, 0, nullptr, 48000.0f, 9, 0, 0},
    {"getSpeakerArrangement",
     [](AudioEffectX& e) {
       // The first arrangement pointer travels in value as an integer (0x2000, kOtherPtr's
       // address) and the second in ptr.
       return asInt(e.getSpeakerArrangement(static_cast<VstSpeakerArrangement*>(kOtherPtr),
                                            static_cast<VstSpeakerArrangement*>(kPtr)));
     },
     audioMasterGetSpeakerArrangement, 0, 0x2000, kPtr, 0, 1, 1, 0},
    {"getHostVendorString", [](AudioEffectX& e) { return asInt(e.getHostVendorString(gText)); },
     audioMasterGetVendorString, 0, 0, gText, 0, 1, 1, 0},
    {"getHostProductString", [](AudioEffectX& e) { return asInt(e.getHostProductString(gText)); },
     audioMasterGetProductString, 0, 0, gText, 0, 0, 0, 0},
    {"getHostVendorVersion", [](AudioEffectX& e) { return intptr{e.getHostVendorVersion()}; },
     audioMasterGetVendorVersion, 0, 0, nullptr, 0, 1100, 1100, 0},
    {"hostVendorSpecific", [](AudioEffectX& e) { return e.hostVendorSpecific(7, -3, kPtr, 1.5f); },
     audioMasterVendorSpecific, 7, -3, kPtr, 1.5f, -9, -9, 0},
    {"canHostDo -1", [](AudioEffectX& e) { return intptr{e.canHostDo(gText)}; }, audioMasterCanDo,
     0, 0, gText, 0, -1, 1, 0},
    {"canHostDo 0", [](AudioEffectX& e) { return intptr{e.canHostDo(gText)}; }, audioMasterCanDo, 0,
     0, gText, 0, 0, 0, 0},
    {"getHostLanguage", [](AudioEffectX& e) { return intptr{e.getHostLanguage()}; },
     audioMasterGetLanguage, 0, 0, nullptr, 0, 1, 1, 0},
    {"openWindow",
     [](AudioEffectX& e) { return asInt(e.openWindow(static_cast<VstWindow*>(kPtr))); },
     audioMasterOpenWindow, 0, 0, kPtr, 0, 0x5000, 0x5000, 0},
    {"closeWindow",
     [](AudioEffectX& e) { return asInt(e.closeWindow(static_cast<VstWindow*>(kPtr))); },
     audioMasterCloseWindow, 0, 0, kPtr, 0, 3, 1, 0},
    {"getDirectory", [](AudioEffectX& e) { return asInt(e.getDirectory()); },
     audioMasterGetDirectory, 0, 0, nullptr, 0, 0x6000, 0x6000, 0},
    {"updateDisplay", [](AudioEffectX& e) { return asInt(e.updateDisplay()); },
     audioMasterUpdateDisplay, 0, 0, nullptr, 0, 1, 1, 0},
};

class HostRequest : public ::testing::TestWithParam<RequestCase> {};

// Every request must make exactly one host call, and the effect must pass its own AEffect so the
// host can tell which plug-in is asking.
TEST_P(HostRequest, SendsOneCallWithItsArgumentsAndConvertsTheAnswer) {
  const RequestCase& c = GetParam();
  RecordingHost host;
  host.answer = c.hostAnswer;
  PlainEffect effect(RecordingHost::callback);

  EXPECT_EQ(c.request(effect), c.result);

  ASSERT_EQ(host.calls.size(), 1u);
  const HostCall& call = host.calls[0];
  EXPECT_EQ(call.effect, effect.getAeffect());
  EXPECT_EQ(call.opcode, c.opcode);
  EXPECT_EQ(call.index, c.index);
  EXPECT_EQ(call.value, c.value);
  EXPECT_EQ(call.ptr, c.ptr);
  // opt is compared by its bits, so a sign or rounding change in the float counts as a mismatch
  // even where == would still pass.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(call.opt), std::bit_cast<std::uint32_t>(c.opt));
}

// With a null callback no request may call out; each must return its neutral value instead, which
// for the rate and block size requests is the stored value.
TEST_P(HostRequest, WithoutACallbackAnswersTheNeutralValue) {
  const RequestCase& c = GetParam();
  PlainEffect effect(nullptr);
  EXPECT_EQ(c.request(effect), c.resultWithoutHost);
}

INSTANTIATE_TEST_SUITE_P(Requests, HostRequest, ::testing::ValuesIn(kRequests));

// Every request is sent once against one host that answers 1. None may use opcode 5,
// audioMasterSetTime or audioMasterSetIcon, and none may go past audioMasterUpdateDisplay.
TEST(HostRequests, NoRequestUsesTheReservedOpcodes) {
  RecordingHost host;
  host.answer = 1;
  PlainEffect effect(RecordingHost::callback);
  for (const RequestCase& c : kRequests) {
    c.request(effect);
  }
  for (const HostCall& call : host.calls) {
    EXPECT_NE(call.opcode, 5);
    EXPECT_NE(call.opcode, audioMasterSetTime);
    EXPECT_NE(call.opcode, audioMasterSetIcon);
    EXPECT_LE(call.opcode, audioMasterUpdateDisplay);
  }
}

// The stored rate is read after the host answers, so a change the host makes
// through the dispatcher during the request is what the request returns.
TEST(HostRequests, RateAndBlockSizeAreReadAfterTheHostAnswers) {
  RecordingHost host;
  PlainEffect effect(RecordingHost::callback);
  // The respond hook replaces the fixed answer, so the host can call back into the effect in the
  // middle of a request.
  host.respond = [&](const HostCall& call) {
    if (call.opcode == audioMasterGetSampleRate) {
      // During the rate request the host sets a new rate through the dispatcher; the 777 it then
      // returns must not become the result.
      effect.dispatcher(effSetSampleRate, 0, 0, nullptr, 22050.0f);
    } else {
      effect.dispatcher(effSetBlockSize, 0, 99, nullptr, 0);
    }
    return intptr{777};
  };
  // 22050 comes back because the field is read only after the callback returns; reading it before
  // the call would give the old 44100.
  EXPECT_EQ(effect.updateSampleRate(), 22050.0f);
  EXPECT_EQ(effect.updateBlockSize(), 99);
}

// Both vocabularies are plain arrays paired with counts; the checks fix their exact strings and
// order, so an entry cannot be inserted, dropped or moved without failing here.
TEST(CapabilityVocabularies, HoldTheInterfaceStringsInOrder) {
  const std::vector<std::string> host(hostCanDos, hostCanDos + kHostCanDoCount);
  EXPECT_EQ(host, (std::vector<std::string>{"sendVstEvents", "sendVstMidiEvent", "sendVstTimeInfo",
                                            "receiveVstEvents", "receiveVstMidiEvent",
                                            "receiveVstTimeInfo", "reportConnectionChanges",
                                            "acceptIOChanges", "sizeWindow", "asyncProcessing",
                                            "offline", "supplyIdle", "supportShell"}));
  const std::vector<std::string> plug(plugCanDos, plugCanDos + kPlugCanDoCount);
  EXPECT_EQ(plug, (std::vector<std::string>{"sendVstEvents",
                                            "sendVstMidiEvent",
                                            "sendVstTimeInfo",
                                            "receiveVstEvents",
                                            "receiveVstMidiEvent",
                                            "receiveVstTimeInfo",
                                            "offline",
                                            "plugAsChannelInsert",
                                            "plugAsSend",
                                            "mixDryWet",
                                            "noRealTime",
                                            "multipass",
                                            "metapass",
                                            "1in1out",
                                            "1in2out",
                                            "2in1out",
                                            "2in2out",
                                            "2in4out",
                                            "4in2out",
                                            "4in4out",
                                            "4in8out",
                                            "8in4out",
                                            "8in8out"}));
}

}  // namespace
