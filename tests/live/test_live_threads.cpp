// SPDX-License-Identifier: ISC
// morvel-live's session between its threads, in this process against a
// running JACK server: the server's notification thread changes the rate
// (the test stands in for the server, which the dummy backend never does)
// while JACK's audio thread plays and the main thread reads the rate and the
// time played for the status line. Meant for ThreadSanitizer (the threads
// stage), which fails on any data race; it also runs in the live stage.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "live_fixture.h"
#include "programs/live/live_session.h"
#include "programs/plugin_hosting/render_plugin.h"

namespace {

TEST(LiveThreads, RateChangesOnTheNotificationThreadWhileTheMainThreadWatches) {
  morvel::LiveOptions options;
  options.name = live::uniqueName("threads");
  const std::unique_ptr<morvel::RenderPlugin> host =
      morvel::openRenderPlugin(MORVEL_LV2_BUNDLE, false, "test");
  morvel::LiveSession session(options.name);
  const int rate = session.sampleRate();
  session.setUp(*host, options, nullptr, nullptr, nullptr);
  host->start(rate, session.largestBlock());
  host->switchOn();
  session.activate();
  live::sleepSeconds(0.1);

  std::atomic<bool> done{false};
  std::thread notifications([&] {
    for (const int newRate : {44100, 96000, rate}) {
      morvel::LiveSession::onSampleRate(static_cast<jack_nframes_t>(newRate), &session);
      live::sleepSeconds(0.02);
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    const int now = session.sampleRate();
    EXPECT_TRUE(now == rate || now == 44100 || now == 96000) << now;
    EXPECT_TRUE(std::isfinite(session.secondsPlayed()));
    ++reads;
  }
  notifications.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(session.sampleRate(), rate);
  EXPECT_GT(session.secondsPlayed(), 0.0);
  session.close();
  host->switchOff();
}

}  // namespace
