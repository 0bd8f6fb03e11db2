// SPDX-License-Identifier: ISC
// The effect record as a host sees it: initial field values, the byte order of
// four-character codes, and the five entry functions.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "probe_effect.h"
#include "recording_host.h"

namespace {

// Checks every field of the record right after construction with 3 programs and 7 parameters, so a
// change to any starting value shows up here.
TEST(EffectRecord, ConstructorFillsEveryFieldWithItsDefault) {
  ProbeEffect effect(nullptr, 3, 7);
  AEffect* e = effect.getAeffect();

  EXPECT_EQ(e->magic, 0x56737450);
  const unsigned char magicBytes[] = {0x50, 0x74, 0x73, 0x56};  // little-endian 'VstP'
  // Compares the bytes in memory rather than the number, so this check expects lowest-byte-first
  // storage as well as the value.
  EXPECT_EQ(std::memcmp(&e->magic, magicBytes, 4), 0);
  EXPECT_NE(e->dispatcher, nullptr);
  EXPECT_NE(e->process, nullptr);
  EXPECT_NE(e->setParameter, nullptr);
  EXPECT_NE(e->getParameter, nullptr);
  EXPECT_NE(e->processReplacing, nullptr);
  EXPECT_EQ(e->numPrograms, 3);
  EXPECT_EQ(e->numParams, 7);
  EXPECT_EQ(e->numInputs, 1);
  EXPECT_EQ(e->numOutputs, 2);
  EXPECT_EQ(e->flags, 0);
  EXPECT_EQ(e->resvd1, 0);
  EXPECT_EQ(e->resvd2, 0);
  EXPECT_EQ(e->initialDelay, 0);
  EXPECT_EQ(e->realQualities, 0);
  EXPECT_EQ(e->offQualities, 0);
  // Compared as raw bits: 0x3F800000 is the IEEE-754 single-precision pattern of exactly 1.0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(e->ioRatio), 0x3F800000u);
  // The cast converts the address to the AudioEffect base, the type the object field is compared
  // as.
  EXPECT_EQ(e->object, static_cast<AudioEffect*>(&effect));
  EXPECT_EQ(e->user, nullptr);
  EXPECT_EQ(e->uniqueID, 0x4E6F4566);
  EXPECT_EQ(e->version, 1);
  for (char byte : e->future) {
    EXPECT_EQ(byte, 0);
  }
  EXPECT_EQ(effect.sampleRateField(), 44100.0f);
  EXPECT_EQ(effect.blockSizeField(), 1024);
  EXPECT_EQ(effect.curProgramField(), 0);
}

// Each character takes one byte, the first at the top: 'V' 0x56, 's' 0x73, 't' 0x74 and 'P' 0x50
// make 0x56737450.
TEST(EffectRecord, FourCharacterCodesPutTheFirstCharacterHighest) {
  EXPECT_EQ(fourCharCode('V', 's', 't', 'P'), 0x56737450);
  EXPECT_EQ(fourCharCode('N', 'v', 'E', 'f'), 0x4E764566);
  EXPECT_EQ(fourCharCode('M', 'r', 'v', 'l'), 0x4D72766C);
}

// The recording host stores every call it gets, so an empty list shows the constructor never used
// the callback.
TEST(EffectRecord, ConstructionSendsNothingToTheHost) {
  RecordingHost host;
  ProbeEffect effect(RecordingHost::callback);
  EXPECT_TRUE(host.calls.empty());
}

// Calls each function pointer in the record as a host would, and reads from the probe's log which
// operation ran with which arguments.
TEST(EntryFunctions, EachReachesItsVirtualOperation) {
  ProbeEffect effect;
  AEffect* e = effect.getAeffect();
  float* buffers[1] = {nullptr};

  e->process(e, buffers, buffers, 17);
  EXPECT_EQ(effect.last(), "process(17)");
  e->processReplacing(e, buffers, buffers, 18);
  EXPECT_EQ(effect.last(), "processReplacing(18)");
  e->setParameter(e, 1, 0.25f);
  EXPECT_EQ(effect.last(), "setParameter(1,0.25)");

  // A NaN is checked by its bits because it never compares equal to itself; its payload must come
  // back unaltered.
  effect.floatAnswer = std::bit_cast<float>(0x7FC01234u);  // a NaN with a payload
  float got = e->getParameter(e, 5);
  EXPECT_EQ(effect.last(), "getParameter(5)");
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got), 0x7FC01234u);
}

// -7 goes through a long-returning operation and -1 through a wide one; both must come back with
// their sign intact.
TEST(EntryFunctions, DispatcherHandsBackTheEffectsAnswerUnchanged) {
  ProbeEffect effect;
  AEffect* e = effect.getAeffect();
  effect.longAnswer = -7;
  EXPECT_EQ(e->dispatcher(e, effGetProgram, 0, 0, nullptr, 0.0f), -7);
  effect.wideAnswer = -1;
  EXPECT_EQ(e->dispatcher(e, effVendorSpecific, 0, 0, nullptr, 0.0f), intptr{-1});
}

// An effect whose own dispatcher answers what the test sets, whatever the
// opcode.
class AnsweringEffect : public ProbeEffect {
public:
  intptr answer = 0;
  // Calls the base dispatcher so the probe still logs the operation, then replaces its answer with
  // the test's.
  intptr dispatcher(int32 opcode, int32 index, intptr value, void* ptr, float opt) override {
    ProbeEffect::dispatcher(opcode, index, value, ptr, opt);
    return answer;
  }
};

// Closing answers 1 whatever the effect's dispatcher answered to the close.
TEST(EntryFunctions, CloseRunsCloseThenDestroysTheObjectAndAnswersOne) {
  // Each effect is allocated with new and never deleted here: effClose must destroy it, as the
  // destructor entry in the log shows.
  for (intptr answer : {intptr{0}, intptr{1}, intptr{-1}, intptr{42}, intptr{0x7FFFFFFF}}) {
    std::vector<std::string> lifecycle;
    auto* effect = new AnsweringEffect;
    effect->answer = answer;
    effect->destroyedLog = &lifecycle;
    AEffect* e = effect->getAeffect();

    EXPECT_EQ(e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f), 1)
        << "dispatcher answers " << answer;
    EXPECT_EQ(lifecycle, (std::vector<std::string>{"close", "destructor"})) << answer;
  }
}

// After the first record's object is destroyed, the second record's entry functions must still
// reach its own object.
TEST(EntryFunctions, ClosingOneEffectLeavesAnotherWorking) {
  auto* first = new ProbeEffect;
  ProbeEffect second;
  ASSERT_NE(first->getAeffect()->object, second.getAeffect()->object);

  AEffect* e1 = first->getAeffect();
  e1->dispatcher(e1, effClose, 0, 0, nullptr, 0.0f);

  AEffect* e2 = second.getAeffect();
  e2->setParameter(e2, 0, 0.5f);
  EXPECT_EQ(second.last(), "setParameter(0,0.5)");
}

}  // namespace
