// SPDX-License-Identifier: ISC
// Note events: what reaches the note queue and what releases the voices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument_fixture.h"

namespace {

// One expected entry of the note queue, compared field by field with the instrument's noteQueue at
// the same index.
struct Queued {
  int32 deltaFrames;
  int note;
  int velocity;
};

// One intake case: the messages passed in a single processEvents call, the queue they must leave
// in order, and whether every voice ends up released.
struct IntakeCase {
  const char* name;
  std::vector<Midi> messages;
  std::vector<Queued> queue;
  bool released;  // all voices released when the call returns
};

// Makes gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const IntakeCase& c, std::ostream* os) { *os << c.name; }

// Gives count identical note-ons of key 60 at velocity 100 on channel 1, all at frame at, used to
// fill the queue.
std::vector<Midi> noteOns(int count, int32 at = 0) {
  return std::vector<Midi>(static_cast<std::size_t>(count), Midi{at, 0x90, 60, 100});
}

std::vector<Midi> join(std::vector<Midi> a, const std::vector<Midi>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Intake : public testing::TestWithParam<IntakeCase> {};

TEST_P(Intake, QueueAndRelease) {
  const IntakeCase& c = GetParam();
  Instrument instrument;
  // The read position is set to a nonzero value first, so the check below shows that processEvents
  // rewinds it to 0.
  instrument->noteQueueReadPos = 7;
  EventList list(c.messages);
  EXPECT_EQ(instrument->processEvents(list.get()), 1);
  EXPECT_EQ(instrument->noteQueueReadPos, 0);
  // ASSERT rather than EXPECT, so the loop never reads entries beyond the expected count.
  ASSERT_EQ(instrument->noteQueueCount, static_cast<int32>(c.queue.size()));
  for (std::size_t i = 0; i < c.queue.size(); ++i) {
    const NoteEvent& e = instrument->noteQueue[i];
    EXPECT_EQ(e.deltaFrames, c.queue[i].deltaFrames) << "entry " << i;
    EXPECT_EQ(e.note, c.queue[i].note) << "entry " << i;
    EXPECT_EQ(e.velocity, c.queue[i].velocity) << "entry " << i;
  }
  for (const Voice& voice : instrument->voices) {
    EXPECT_EQ(voice.released, c.released);
  }
}

std::vector<IntakeCase> intakeCases() {
  // The queue that 100 default note-ons leave; the cases show that messages past the hundredth are
  // dropped, unless controller 123 or 120 (on any channel) has emptied the queue first.
  std::vector<Queued> hundred(100, Queued{0, 60, 100});
  // Worked examples: 0xBC masks to 60 and 0xFF to 127, a note-off is queued with velocity 0, and
  // 60 notes followed by All Notes Off leave room for 100 more.
  return {
      {"empty", {}, {}, false},
      {"note_on_channel_1", {{5, 0x90, 60, 100}}, {{5, 60, 100}}, false},
      {"note_on_channel_16", {{5, 0x9F, 60, 100}}, {{5, 60, 100}}, false},
      {"note_on_velocity_0", {{3, 0x90, 64, 0}}, {{3, 64, 0}}, false},
      {"note_off_drops_its_velocity", {{3, 0x80, 64, 64}}, {{3, 64, 0}}, false},
      {"data_bytes_masked", {{0, 0x90, 0xBC, 0xFF}}, {{0, 60, 127}}, false},
      {"offsets_kept_as_given",
       {{-4, 0x90, 1, 1}, {900, 0x90, 2, 2}, {10, 0x80, 3, 0}},
       {{-4, 1, 1}, {900, 2, 2}, {10, 3, 0}},
       false},
      {"first_100_of_150", noteOns(150), hundred, false},
      {"controller_after_100_never_seen", join(noteOns(100), {{0, 0xB0, 123, 0}}), hundred, false},
      {"all_notes_off_discards_earlier_notes",
       join(noteOns(3), {{0, 0xB0, 123, 0}, {1, 0x90, 61, 10}, {2, 0x90, 62, 20}}),
       {{1, 61, 10}, {2, 62, 20}},
       true},
      {"all_sound_off_on_channel_6", join(noteOns(2), {{0, 0xB5, 120, 0}}), {}, true},
      {"other_controllers_ignored",
       {{0, 0xB0, 121, 0}, {0, 0xB0, 7, 100}, {0, 0xB0, 0xFB, 0}},
       {},
       false},
      {"controller_room_for_100_more", join(join(noteOns(60), {{0, 0xB0, 123, 0}}), noteOns(100)),
       hundred, true},
      {"other_messages_ignored",
       {{0, 0xA0, 60, 1},
        {0, 0xC0, 5, 0},
        {0, 0xD0, 9, 0},
        {0, 0xE0, 0, 64},
        {0, 0xF0, 0, 0},
        {0, 0x7F, 60, 100}},
       {},
       false},
  };
}

// Each instance is named after its case, so a failure reads as
// Messages/Intake.QueueAndRelease/empty.
INSTANTIATE_TEST_SUITE_P(Messages, Intake, testing::ValuesIn(intakeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IntakeRecords, OnlyMidiTypedRecordsAreRead) {
  Instrument instrument;
  EventList list({{0, 0x90, 60, 100}, {1, 0x90, 61, 100}});
  // Changing the first record's type makes the intake skip it, so only key 61 is queued.
  list.record(0).type = 6;
  instrument->processEvents(list.get());
  ASSERT_EQ(instrument->noteQueueCount, 1);
  EXPECT_EQ(instrument->noteQueue[0].note, 61);
}

// A second call before the block replaces the first call's events.
TEST(IntakeRecords, EachCallStartsAfresh) {
  Instrument instrument;
  instrument.events({{0, 0x90, 60, 100}, {1, 0x90, 61, 100}});
  instrument.events({{2, 0x90, 62, 100}});
  ASSERT_EQ(instrument->noteQueueCount, 1);
  EXPECT_EQ(instrument->noteQueue[0].note, 62);
}

// Hosts have been seen to pass a null list or null entries; neither may crash.
TEST(IntakeRecords, NullListAndNullEntriesAreSafe) {
  Instrument instrument;
  instrument.events({{0, 0x90, 60, 100}});
  // A null list still returns 1 and empties the queue that the earlier call filled.
  EXPECT_EQ(instrument->processEvents(nullptr), 1);
  EXPECT_EQ(instrument->noteQueueCount, 0);

  EventList list({{0, 0x90, 60, 100}, {1, 0x90, 61, 100}});
  // A null entry is skipped while the entries after it are still read.
  list.get()->events[0] = nullptr;
  EXPECT_EQ(instrument->processEvents(list.get()), 1);
  ASSERT_EQ(instrument->noteQueueCount, 1);
  EXPECT_EQ(instrument->noteQueue[0].note, 61);

  // A negative count reads nothing and leaves the queue empty.
  list.get()->numEvents = -5;
  EXPECT_EQ(instrument->processEvents(list.get()), 1);
  EXPECT_EQ(instrument->noteQueueCount, 0);
}

TEST(IntakeRecords, ReachedThroughTheDispatcher) {
  Instrument instrument;
  AEffect* e = instrument->getAeffect();
  EventList list({{5, 0x90, 60, 100}});
  // The dispatcher's effProcessEvents opcode reaches the same intake and returns its 1.
  EXPECT_EQ(e->dispatcher(e, effProcessEvents, 0, 0, list.get(), 0.0f), 1);
  EXPECT_EQ(instrument->noteQueueCount, 1);
}

}  // namespace
