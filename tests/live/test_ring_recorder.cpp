// SPDX-License-Identifier: ISC
// Recordings written while playing: what the audio thread pushes arrives in
// the file bit for bit and in order, a full ring drops and counts instead of
// waiting, and the file appears under its name only once complete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "programs/common/render_error.h"
#include "programs/live/ring_recorder.h"
#include "render_fixture.h"

namespace {

using morvel::RingRecorder;

constexpr int kRate = 48000;
constexpr int kChannels = 3;
constexpr int kBlock = 256;

// Sample `frame` of channel `c`: distinct in every frame and channel.
float valueAt(std::int64_t frame, int c) {
  return static_cast<float>(frame % 100003) / 100003.0f + static_cast<float>(c);
}

void pushBlocks(RingRecorder& recorder, std::int64_t& frame, int blocks) {
  std::vector<std::vector<float>> buffers(kChannels, std::vector<float>(kBlock));
  const float* channels[kChannels];
  for (int b = 0; b < blocks; ++b) {
    for (int c = 0; c < kChannels; ++c) {
      for (int i = 0; i < kBlock; ++i) {
        buffers[c][static_cast<std::size_t>(i)] = valueAt(frame + i, c);
      }
      channels[c] = buffers[c].data();
    }
    recorder.push(channels, kBlock);
    frame += kBlock;
  }
}

// Polls until `done()`, for up to 30 s (a loaded machine may stall the
// writer for a while); answers whether it came.
template <typename Done>
bool waitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void expectFrames(const fixture::Audio& audio, std::int64_t frames) {
  ASSERT_EQ(audio.channels, kChannels);
  ASSERT_EQ(audio.frames(), frames);
  for (std::int64_t f = 0; f < frames; ++f) {
    for (int c = 0; c < kChannels; ++c) {
      ASSERT_EQ(audio.at(f, c), valueAt(f, c)) << "frame " << f << " channel " << c;
    }
  }
}

TEST(RingRecorder, WritesWhatTheAudioThreadPushedWhileItPushes) {
  fixture::ScratchDir dir;
  const std::string path = dir / "take.wav";
  std::int64_t frames = 0;
  {
    RingRecorder recorder(path, kChannels, kRate, 0.5);
    recorder.reserve(kBlock);
    recorder.start();
    // Ten seconds, a tenth of a second every 25 ms (four times real time):
    // the ring holds half a second, so the writer must write while the
    // pushes go on. A push waits, though, until the writer has left room
    // for it (at most 0.2 s in the ring before a push of 0.1 s), so that a
    // writer stalled by a loaded machine delays the test instead of failing
    // it; one that writes nothing for 30 s fails it.
    bool stalled = false;
    std::thread audio([&] {
      for (int tenth = 0; tenth < 100 && !stalled; ++tenth) {
        stalled = !waitUntil([&] { return frames - recorder.framesWritten() <= kRate / 5; });
        pushBlocks(recorder, frames, kRate / 10 / kBlock);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    });
    audio.join();
    ASSERT_FALSE(stalled) << "the writer wrote nothing for 30 s: " << recorder.framesWritten()
                          << " of " << frames << " frames written";
    // The take is written under its visible .part name; the target appears
    // only when the file is complete.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(path + ".part"));
    recorder.finish();
    EXPECT_EQ(recorder.framesDropped(), 0);
    EXPECT_EQ(recorder.framesWritten(), frames);
  }
  const fixture::Audio audio = fixture::readAudio(path);
  EXPECT_EQ(audio.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  expectFrames(audio, frames);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"take.wav"});
}

// Pushes that the ring cannot take are lost and counted, never waited for,
// and the file gets silence in their place: what comes after them stays at
// its own time, in step with the other recording.
TEST(RingRecorder, AFullRingLosesWhatDoesNotFitAndWritesSilenceInItsPlace) {
  fixture::ScratchDir dir;
  const std::string path = dir / "take.flac";
  RingRecorder recorder(path, kChannels, kRate, 0.1);
  recorder.reserve(kBlock);
  // No writer yet: the ring fills and the rest of a second is lost.
  std::int64_t frames = 0;
  pushBlocks(recorder, frames, kRate / kBlock);
  const std::int64_t dropped = recorder.framesDropped();
  EXPECT_GT(dropped, 0);
  const std::int64_t kept = frames - dropped;
  EXPECT_GE(kept, kRate / 10);
  // The writer starts and empties the ring; later pushes fit again.
  recorder.start();
  ASSERT_TRUE(waitUntil([&] { return recorder.framesWritten() >= kept; }))
      << "the writer emptied no full ring in 30 s: " << recorder.framesWritten() << " of " << kept
      << " frames written";
  const std::int64_t resumed = frames;
  pushBlocks(recorder, frames, 4);
  EXPECT_EQ(recorder.framesDropped(), dropped);
  recorder.finish();
  EXPECT_EQ(recorder.framesWritten(), frames);
  const fixture::Audio audio = fixture::readAudio(path);
  EXPECT_EQ(audio.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
  ASSERT_EQ(audio.frames(), frames) << "the gap was closed up";
  // FLAC is 24-bit and clips at full scale: channel 0, within its step.
  for (std::int64_t f = 0; f < frames; f += 97) {
    const bool lost = f >= kept && f < resumed;
    EXPECT_NEAR(audio.at(f, 0), lost ? 0.0f : valueAt(f, 0), 1.0 / (1 << 22)) << "frame " << f;
  }
}

// Frames lost at the very end are written as silence too, so that two
// recordings of one session end together.
TEST(RingRecorder, ALossAtTheEndIsWrittenAsSilence) {
  fixture::ScratchDir dir;
  const std::string path = dir / "take.wav";
  RingRecorder recorder(path, kChannels, kRate, 0.1);
  recorder.reserve(kBlock);
  std::int64_t frames = 0;
  pushBlocks(recorder, frames, kRate / kBlock);
  ASSERT_GT(recorder.framesDropped(), 0);
  recorder.finish();
  EXPECT_EQ(fixture::readAudio(path).frames(), frames);
}

// The header is brought up to date while recording: the .part file plays as
// it is, had the program been killed now.
TEST(RingRecorder, ThePartFilePlaysWhileRecording) {
  fixture::ScratchDir dir;
  const std::string path = dir / "take.wav";
  RingRecorder recorder(path, kChannels, kRate, 1.0);
  recorder.reserve(kBlock);
  recorder.start();
  std::int64_t frames = 0;
  pushBlocks(recorder, frames, kRate / 2 / kBlock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::int64_t shown = 0;
  while (shown < frames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shown = fixture::readAudio(path + ".part").frames();
  }
  EXPECT_EQ(shown, frames) << "the header of the part file did not follow";
  recorder.finish();
  expectFrames(fixture::readAudio(path), frames);
}

// The server's rate changes while recording: the take goes on in a new
// numbered file at each new rate, cut at the first frame of that rate, so
// that every file plays at its true pitch and the times add up.
TEST(RingRecorder, ARateChangeStartsANumberedFileAtTheNewRate) {
  fixture::ScratchDir dir;
  const std::string path = dir / "take.wav";
  RingRecorder recorder(path, kChannels, kRate, 1.0);
  recorder.reserve(kBlock);
  recorder.start();
  std::int64_t frames = 0;
  pushBlocks(recorder, frames, 10);
  recorder.setRate(96000);
  pushBlocks(recorder, frames, 20);
  recorder.setRate(44100);
  pushBlocks(recorder, frames, 5);
  recorder.finish();
  EXPECT_EQ(dir.entries().size(), 3u);
  const fixture::Audio first = fixture::readAudio(path);
  const fixture::Audio second = fixture::readAudio(dir / "take-2.wav");
  const fixture::Audio third = fixture::readAudio(dir / "take-3.wav");
  EXPECT_EQ(first.rate, kRate);
  EXPECT_EQ(second.rate, 96000);
  EXPECT_EQ(third.rate, 44100);
  ASSERT_EQ(first.frames(), 10 * kBlock);
  ASSERT_EQ(second.frames(), 20 * kBlock);
  ASSERT_EQ(third.frames(), 5 * kBlock);
  // Frame by frame the samples pushed, in order across the files.
  EXPECT_EQ(second.at(0, 2), valueAt(10 * kBlock, 2));
  EXPECT_EQ(third.at(5 * kBlock - 1, 1), valueAt(35 * kBlock - 1, 1));
  ASSERT_EQ(recorder.files().size(), 3u);
  EXPECT_EQ(recorder.files()[1].path, dir / "take-2.wav");
  EXPECT_EQ(recorder.files()[1].sampleRate, 96000);
  EXPECT_NEAR(recorder.secondsWritten(),
              10.0 * kBlock / kRate + 20.0 * kBlock / 96000 + 5.0 * kBlock / 44100, 1e-9);
}

// A take of an earlier run that did not end is not written over.
TEST(RingRecorder, RefusesToWriteOverAPartFileLeftBehind) {
  fixture::ScratchDir dir;
  const std::string path = dir / "take.wav";
  std::ofstream(path + ".part") << "an earlier take";
  try {
    RingRecorder recorder(path, kChannels, kRate, 1.0);
    ADD_FAILURE() << "the part file was taken";
  } catch (const morvel::RenderError& error) {
    EXPECT_EQ(error.code(), morvel::kExitBadFile);
    EXPECT_NE(std::string(error.what()).find("take.wav.part exists"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(fixture::slurp(path + ".part"), "an earlier take");
}

TEST(RingRecorder, IsCompleteWhenDestroyedWithoutFinishing) {
  fixture::ScratchDir dir;
  const std::string path = dir / "take.wav";
  std::int64_t frames = 0;
  {
    RingRecorder recorder(path, kChannels, kRate, 1.0);
    recorder.reserve(kBlock);
    recorder.start();
    pushBlocks(recorder, frames, 40);
  }
  expectFrames(fixture::readAudio(path), frames);
}

TEST(RingRecorder, RefusesAFolderItCannotWriteInNamingTheFile) {
  fixture::ScratchDir dir;
  std::filesystem::create_directory(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0500);
  const bool root = ::geteuid() == 0;  // root writes anyway
  for (const std::string& path :
       {dir / "missing/take.wav", dir / "locked/take.wav", dir.path().string()}) {
    if (root && path.find("locked") != std::string::npos) {
      continue;
    }
    try {
      RingRecorder recorder(path, kChannels, kRate, 1.0);
      ADD_FAILURE() << path << " was accepted";
    } catch (const morvel::RenderError& error) {
      EXPECT_EQ(error.code(), morvel::kExitBadFile);
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  }
}

}  // namespace
