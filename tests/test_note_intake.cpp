// SPDX-License-Identifier: ISC
// The note intake of Morvel's own front ends (instrument/note_intake.h),
// through each front end that drives the instrument in this process: the
// LV2 plug-in and the web page's C interface. Every message acts at its own
// frame, All Notes Off and All Sound Off too, and none is lost where a block
// holds more notes than the instrument's queue: each case gives the same
// bits (and, where the front end shows them, the same voices) as a VST host
// that splits the block at those frames itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "event_list.h"
#include "instrument/cycle_synth.h"
#include "lv2_fixture.h"
#include "web/morvel_web.h"

namespace {

constexpr int32 kFrames = 512;  // the block under test
constexpr int32 kBlocksAfter = 3;

// A MIDI message at a frame of the block.
struct Message {
  std::int64_t frame;
  std::uint8_t status;
  std::uint8_t data1;
  std::uint8_t data2;
};

// A pitched input with some overtones, so that cycles are captured.
void fillInput(float* in, int32 count, int32 start) {
  for (int32 i = 0; i < count; ++i) {
    const double t = (start + i) / 150.0;
    in[i] = static_cast<float>(0.4 * std::sin(6.283185307179586 * t) +
                               0.2 * std::sin(3 * 6.283185307179586 * t));
  }
}

// ---- The front ends --------------------------------------------------------------

class FrontEnd {
public:
  virtual ~FrontEnd() = default;
  // One replacing block of the input from `start`, with the messages.
  virtual std::vector<float> block(const std::vector<Message>& messages, int32 frames,
                                   int32 start) = 0;
  // The instrument, where the front end lets it be seen; null elsewhere.
  virtual CycleSynthEffect* synth() = 0;
};

// The LV2 plug-in, at the VST 2 plug-in's pace (lv2_fixture.h) or with
// steady drift. The intake is what is compared, so it plays the plain voices
// here (the clean ones fade a stolen voice out before it restarts).
class Lv2FrontEnd : public FrontEnd {
public:
  explicit Lv2FrontEnd(bool steady) {
    plugin_.steady = steady ? 1.0f : 0.0f;
    plugin_.synth().setCleanVoices(false);
  }
  std::vector<float> block(const std::vector<Message>& messages, int32 frames,
                           int32 start) override {
    for (const Message& m : messages) {
      plugin_.events.add(m.frame, plugin_.midi, {m.status, m.data1, m.data2});
    }
    fillInput(plugin_.input.data(), frames, start);
    std::fill(plugin_.output.begin(), plugin_.output.end(), 12345.0f);
    plugin_.run(static_cast<std::uint32_t>(frames));
    return {plugin_.output.begin(), plugin_.output.begin() + frames};
  }
  CycleSynthEffect* synth() override { return &plugin_.synth(); }

private:
  lv2test::Plugin plugin_;
};

// The web page's interface, set the same way.
class WebFrontEnd : public FrontEnd {
public:
  explicit WebFrontEnd(bool steady) : web_(morvel_create(44100.0f)) {
    morvel_set_steady_drift(web_, steady ? 1 : 0);
    morvel_set_gate(web_, kGateOffDecibels);
    morvel_set_capture(web_, 0);  // at the peaks, as the LV2 fixture plays
    morvel_set_clean_voices(web_, 0);
  }
  ~WebFrontEnd() override { morvel_destroy(web_); }
  WebFrontEnd(const WebFrontEnd&) = delete;
  WebFrontEnd& operator=(const WebFrontEnd&) = delete;

  std::vector<float> block(const std::vector<Message>& messages, int32 frames,
                           int32 start) override {
    for (const Message& m : messages) {
      EXPECT_EQ(morvel_queue_midi(web_, static_cast<int32_t>(m.frame), m.status, m.data1, m.data2),
                1);
    }
    fillInput(morvel_input(web_), frames, start);
    float* out = morvel_output(web_);
    std::fill(out, out + frames, 12345.0f);
    morvel_process(web_, frames, 0);
    return {out, out + frames};
  }
  CycleSynthEffect* synth() override { return nullptr; }

private:
  MorvelWeb* web_;
};

// Each front end, made at the VST 2 plug-in's pace (one drift step per
// block without a cycle) or with steady drift, under which a block rendered
// in pieces gives the bits of the whole block.
struct FrontEndKind {
  const char* name;
  std::unique_ptr<FrontEnd> (*make)(bool steady);
};
const FrontEndKind kFrontEnds[] = {
    {"LV2", [](bool steady) { return std::unique_ptr<FrontEnd>(new Lv2FrontEnd(steady)); }},
    {"web", [](bool steady) { return std::unique_ptr<FrontEnd>(new WebFrontEnd(steady)); }},
};

// ---- The reference: a VST host that splits the block itself --------------------

intptr vstHost(AEffect*, int32 opcode, int32, intptr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : opcode == audioMasterWantMidi ? 1 : 0;
}

// A part of the block, with its own event list (none when empty).
struct Part {
  std::vector<Midi> events;
  int32 frames;
};

std::vector<float> vstParts(CycleSynthEffect& synth, const std::vector<Part>& parts, int32 start) {
  int32 total = 0;
  for (const Part& part : parts) {
    total += part.frames;
  }
  std::vector<float> in(total);
  std::vector<float> out(total, 12345.0f);
  fillInput(in.data(), total, start);
  int32 done = 0;
  for (const Part& part : parts) {
    if (!part.events.empty()) {
      EventList list(part.events);
      synth.processEvents(list.get());
    }
    float* ins[] = {in.data() + done};
    float* outs[] = {out.data() + done};
    synth.processReplacing(ins, outs, part.frames);
    done += part.frames;
  }
  return out;
}

// Messages first..end-1 as VST events, their frames made relative to `from`.
std::vector<Midi> asVst(const std::vector<Message>& messages, std::size_t first, std::size_t end,
                        std::int64_t from) {
  std::vector<Midi> list;
  for (std::size_t i = first; i < end; ++i) {
    const Message& m = messages[i];
    list.push_back({static_cast<int32>(m.frame - from), m.status, m.data1, m.data2});
  }
  return list;
}

// ---- The cases -------------------------------------------------------------------

std::vector<Message> noteOns(int count, std::int64_t firstFrame = 0, int perFrame = 8) {
  std::vector<Message> messages;
  for (int i = 0; i < count; ++i) {
    messages.push_back({firstFrame + i / perFrame, 0x90, static_cast<std::uint8_t>(20 + i % 100),
                        static_cast<std::uint8_t>(1 + i % 127)});
  }
  return messages;
}

template <typename... Lists>
std::vector<Message> joined(const Lists&... lists) {
  std::vector<Message> all;
  (all.insert(all.end(), lists.begin(), lists.end()), ...);
  return all;
}

struct Case {
  std::string name;
  std::vector<Message> messages;
  std::vector<Part> parts;  // what a VST host that split the block would do
};

std::vector<Case> cases() {
  std::vector<Case> all;
  // A panic after a long chord: 120 note-ons, two a frame, then a note-off
  // for each of the eight keys they hold. The 101st note goes into a second
  // list at its frame; every note-off is applied.
  {
    std::vector<Message> m;
    for (int i = 0; i < 120; ++i) {
      m.push_back({i / 2, 0x90, static_cast<std::uint8_t>(60 + i % 8), 100});
    }
    for (std::uint8_t k = 0; k < 8; ++k) {
      m.push_back({300, 0x80, static_cast<std::uint8_t>(60 + k), 0});
    }
    all.push_back({"120 note-ons, then 8 note-offs",
                   m,
                   {{asVst(m, 0, 100, 0), 50}, {asVst(m, 100, 128, 50), kFrames - 50}}});
  }
  // 150 note-ons, eight to a frame: the 101st is at frame 12 with four
  // before it; those four start the second list with it.
  {
    const std::vector<Message> m = noteOns(150);
    all.push_back(
        {"150 note-ons", m, {{asVst(m, 0, 96, 0), 12}, {asVst(m, 96, 150, 12), kFrames - 12}}});
  }
  // 104 note-ons, one a frame, then note-offs for all of them at frame 200:
  // three lists.
  {
    std::vector<Message> m;
    for (int i = 0; i < 104; ++i) {
      m.push_back({i, 0x90, static_cast<std::uint8_t>(40 + i % 8), 90});
    }
    for (int i = 0; i < 100; ++i) {
      m.push_back({200, 0x80, static_cast<std::uint8_t>(40 + i % 8), 0});
    }
    all.push_back({"104 note-ons, 100 note-offs",
                   m,
                   {{asVst(m, 0, 100, 0), 100},
                    {asVst(m, 100, 104, 100), 100},
                    {asVst(m, 104, 204, 200), kFrames - 200}}});
  }
  // All Notes Off at frame 300 after a note-on at 0: the note sounds until
  // then, and is released there.
  {
    const std::vector<Message> m = {{0, 0x90, 69, 100}, {300, 0xB0, 123, 0}};
    all.push_back({"a note-on at 0, All Notes Off at 300",
                   m,
                   {{asVst(m, 0, 1, 0), 300}, {asVst(m, 1, 2, 300), kFrames - 300}}});
  }
  // The notes held from the block before are released at the controller's
  // frame, not at the block's start; a note after it sounds.
  {
    const std::vector<Message> m = {{300, 0xB0, 123, 0}, {400, 0x90, 72, 90}};
    all.push_back({"held notes, All Notes Off at 300, a note at 400",
                   m,
                   {{{}, 300}, {asVst(m, 0, 2, 300), kFrames - 300}}});
  }
  {
    const std::vector<Message> m =
        joined(noteOns(3), std::vector<Message>{{50, 0xB0, 123, 0}}, noteOns(2, 60));
    all.push_back({"three notes, All Notes Off, two notes",
                   m,
                   {{asVst(m, 0, 3, 0), 50}, {asVst(m, 3, 6, 50), kFrames - 50}}});
  }
  // All Sound Off (on channel 6) acts as All Notes Off; 100 notes after it
  // fit the queue it leaves.
  {
    const std::vector<Message> m =
        joined(noteOns(99), std::vector<Message>{{220, 0xB5, 120, 0}}, noteOns(100, 230));
    all.push_back({"All Sound Off on channel 6 after 99 notes",
                   m,
                   {{asVst(m, 0, 99, 0), 220}, {asVst(m, 99, 200, 220), kFrames - 220}}});
  }
  // All Notes Off where the queue is full: it still acts, at its frame.
  {
    const std::vector<Message> m = joined(noteOns(100), std::vector<Message>{{210, 0xB0, 123, 0}});
    all.push_back({"100 notes, then All Notes Off",
                   m,
                   {{asVst(m, 0, 100, 0), 210}, {asVst(m, 100, 101, 210), kFrames - 210}}});
  }
  // Two rounds of 90 notes, each ended by All Notes Off.
  {
    const std::vector<Message> m =
        joined(noteOns(90), std::vector<Message>{{39, 0xB0, 123, 0}}, noteOns(90, 40),
               std::vector<Message>{{79, 0xB0, 123, 0}});
    all.push_back({"two rounds of 90 notes and All Notes Off",
                   m,
                   {{asVst(m, 0, 90, 0), 39},
                    {asVst(m, 90, 181, 39), 40},
                    {asVst(m, 181, 182, 79), kFrames - 79}}});
  }
  // Controllers other than the two, and pitch bend (which the instrument
  // does not follow yet), split nothing and change nothing.
  {
    const std::vector<Message> m = {{1, 0x90, 50, 80},
                                    {2, 0xB0, 121, 0},
                                    {3, 0xB0, 7, 100},
                                    {90, 0xE0, 0, 127},
                                    {91, 0xB0, 64, 127}};
    all.push_back({"other controllers and pitch bend", m, {{asVst(m, 0, 5, 0), kFrames}}});
  }
  return all;
}

TEST(NoteIntake, EachMessageActsAtItsFrameInEveryFrontEnd) {
  for (const FrontEndKind& kind : kFrontEnds) {
    for (const Case& c : cases()) {
      const std::string what = std::string(kind.name) + ": " + c.name;
      const std::unique_ptr<FrontEnd> front = kind.make(false);
      auto vst = std::make_unique<CycleSynthEffect>(vstHost);
      vst->setSampleRate(44100.0f);
      vst->setParameter(kDynamics, 0.1f);
      vst->setParameter(kDecay, 0.2f);
      vst->resume();
      // Two notes sounding first, for releases to act on.
      front->block({{0, 0x90, 48, 100}, {0, 0x90, 55, 100}}, 256, 0);
      vstParts(*vst, {{{{0, 0x90, 48, 100}, {0, 0x90, 55, 100}}, 256}}, 0);

      const std::vector<float> expected = vstParts(*vst, c.parts, 256);
      const std::vector<float> got = front->block(c.messages, kFrames, 256);
      ASSERT_EQ(expected.size(), got.size()) << what;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(bitsOf(expected[i]), bitsOf(got[i])) << what << ", sample " << i;
      }
      if (CycleSynthEffect* synth = front->synth()) {
        for (int32 v = 0; v < kVoiceCount; ++v) {
          EXPECT_EQ(vst->voices[v].note, synth->voices[v].note) << what << ", voice " << v;
          EXPECT_EQ(vst->voices[v].released, synth->voices[v].released) << what << ", voice " << v;
        }
      }
      // Nothing left sounding that the reference released.
      for (int32 b = 0; b < kBlocksAfter; ++b) {
        const int32 start = 256 + kFrames * (b + 1);
        const std::vector<float> after = front->block({}, kFrames, start);
        const std::vector<float> reference = vstParts(*vst, {{{}, kFrames}}, start);
        for (std::size_t i = 0; i < after.size(); ++i) {
          ASSERT_EQ(bitsOf(reference[i]), bitsOf(after[i]))
              << what << ", block " << b + 1 << " after, sample " << i;
        }
      }
    }
  }
}

// A note-on and All Notes Off at one frame act in their order: the note
// starts and is released at once, as a note-on and its note-off at one
// frame do.
TEST(NoteIntake, ANoteAndAllNotesOffAtOneFrameActInTheirOrder) {
  for (const FrontEndKind& kind : kFrontEnds) {
    const std::unique_ptr<FrontEnd> controller = kind.make(true);
    const std::unique_ptr<FrontEnd> noteOff = kind.make(true);
    const std::vector<float> a =
        controller->block({{100, 0x90, 69, 100}, {100, 0xB0, 123, 0}}, kFrames, 0);
    const std::vector<float> b =
        noteOff->block({{100, 0x90, 69, 100}, {100, 0x80, 69, 0}}, kFrames, 0);
    float peak = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(bitsOf(b[i]), bitsOf(a[i])) << kind.name << ", sample " << i;
      peak = std::max(peak, std::fabs(a[i]));
    }
    EXPECT_GT(peak, 0.01f) << kind.name << ": the note's release is heard";
  }
}

// More notes at one frame than the queue holds: all of them act at that
// frame, within the block. 149 note-ons of one key leave every voice
// starting that note there, as eight do; the 150th message releases them.
TEST(NoteIntake, AFullQueueAtOneFrameStillActsThere) {
  for (const FrontEndKind& kind : kFrontEnds) {
    const std::unique_ptr<FrontEnd> full = kind.make(true);
    const std::unique_ptr<FrontEnd> eight = kind.make(true);
    std::vector<Message> many(149, Message{30, 0x90, 60, 100});
    many.push_back({30, 0x80, 60, 0});
    std::vector<Message> few(8, Message{30, 0x90, 60, 100});
    few.push_back({30, 0x80, 60, 0});
    const std::vector<float> got = full->block(many, 64, 0);
    const std::vector<float> expected = eight->block(few, 64, 0);
    float peak = 0.0f;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(bitsOf(expected[i]), bitsOf(got[i])) << kind.name << ", sample " << i;
      peak = std::max(peak, std::fabs(got[i]));
    }
    EXPECT_GT(peak, 0.01f) << kind.name;
    if (CycleSynthEffect* synth = full->synth()) {
      EXPECT_EQ(synth->noteQueueReadPos, synth->noteQueueCount) << kind.name;
      for (int32 v = 0; v < kVoiceCount; ++v) {
        EXPECT_TRUE(synth->voices[v].released) << kind.name << ", voice " << v;
      }
    }
  }
}

}  // namespace
