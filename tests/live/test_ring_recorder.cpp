// Recordings written while playing: what the audio thread pushes arrives in
// the file bit for bit and in order, a full ring drops and counts instead of
// waiting, and the file appears under its name only once complete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "programs/render_error.h"
#include "programs/ring_recorder.h"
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
    // the ring holds half a second, so the writer must keep up while the
    // pushes go on.
    std::thread audio([&] {
      for (int tenth = 0; tenth < 100; ++tenth) {
        pushBlocks(recorder, frames, kRate / 10 / kBlock);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    });
    audio.join();
    // The target appears only when the file is complete.
    EXPECT_FALSE(std::filesystem::exists(path));
    recorder.finish();
    EXPECT_EQ(recorder.framesDropped(), 0);
    EXPECT_EQ(recorder.framesWritten(), frames);
  }
  const fixture::Audio audio = fixture::readAudio(path);
  EXPECT_EQ(audio.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  expectFrames(audio, frames);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"take.wav"});
}

TEST(RingRecorder, AFullRingDropsAndCountsInsteadOfWaiting) {
  fixture::ScratchDir dir;
  const std::string path = dir / "take.flac";
  RingRecorder recorder(path, kChannels, kRate, 0.1);
  recorder.reserve(kBlock);
  // No writer yet: the ring fills and the rest is dropped.
  std::int64_t frames = 0;
  pushBlocks(recorder, frames, kRate / kBlock);
  const std::int64_t dropped = recorder.framesDropped();
  EXPECT_GT(dropped, 0);
  recorder.finish();
  EXPECT_EQ(recorder.framesWritten() + dropped, frames);
  EXPECT_GE(recorder.framesWritten(), kRate / 10);
  const fixture::Audio audio = fixture::readAudio(path);
  EXPECT_EQ(audio.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
  // FLAC is 24-bit: compare the kept frames within its step.
  ASSERT_EQ(audio.frames(), recorder.framesWritten());
  for (std::int64_t f = 0; f < audio.frames(); f += 997) {
    EXPECT_NEAR(audio.at(f, 0), valueAt(f, 0), 1.0 / (1 << 22)) << "frame " << f;
  }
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
