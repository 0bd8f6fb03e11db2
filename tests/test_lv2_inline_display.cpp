// SPDX-License-Identifier: ISC
// The LV2 plug-in's inline display as a host uses it: the interface through
// extension_data, redraw requests through the queue_draw feature, pictures
// rendered during a session (also while run() goes on on another thread,
// which the threads stage checks under ThreadSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "instrument/sizes.h"
#include "lv2/lv2_inline_display.h"
#include "lv2/lv2_plugin.h"
#include "lv2_fixture.h"

namespace {

using morvel::lv2::DisplayInterface;
using morvel::lv2::DisplaySurface;
using morvel::lv2::InlineDisplay;
using morvel::lv2::QueueDrawFeature;

constexpr double kRate = 44100.0;
constexpr std::uint32_t kBlock = 64;

// A host's queue_draw: counts the requests (from the audio thread).
struct RedrawCounter {
  std::atomic<int> calls{0};
  QueueDrawFeature data{this, [](void* handle) {
                          static_cast<RedrawCounter*>(handle)->calls.fetch_add(
                              1, std::memory_order_relaxed);
                        }};
  LV2_Feature feature{morvel::lv2::kQueueDrawUri, &data};
};

const DisplayInterface* displayInterface() {
  return static_cast<const DisplayInterface*>(
      morvel::lv2::descriptor()->extension_data(morvel::lv2::kInlineDisplayInterfaceUri));
}

// A saw at 150 Hz with a softer second partial: cycles the instrument takes in.
void fillPitched(std::vector<float>& in, std::uint32_t frames, std::int64_t start) {
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(start + i) * 150.0 / kRate;
    in[i] = static_cast<float>(0.5 * (2.0 * (t - std::floor(t)) - 1.0) +
                               0.1 * std::sin(4.0 * M_PI * t));
  }
}

// Plays `seconds` in blocks of kBlock, pitched or silent.
void play(lv2test::Plugin& plugin, double seconds, bool pitched, std::int64_t& position) {
  const auto blocks = static_cast<int>(seconds * kRate / kBlock);
  for (int b = 0; b < blocks; ++b) {
    if (pitched) {
      fillPitched(plugin.input, kBlock, position);
    } else {
      std::fill_n(plugin.input.begin(), kBlock, 0.0f);
    }
    plugin.run(kBlock);
    position += kBlock;
  }
}

std::uint32_t pixel(const DisplaySurface& s, int x, int y) {
  std::uint32_t p;
  std::memcpy(&p, s.data + static_cast<std::ptrdiff_t>(y) * s.stride + 4 * x, sizeof p);
  return p;
}
int red(std::uint32_t p) { return static_cast<int>((p >> 16) & 0xff); }
int green(std::uint32_t p) { return static_cast<int>((p >> 8) & 0xff); }
int blue(std::uint32_t p) { return static_cast<int>(p & 0xff); }
// The table's line, over at least half a pixel: the default behind it and
// the dot stay far below this red.
bool onTableLine(std::uint32_t p) { return red(p) > 150; }
bool onPitchDot(std::uint32_t p) { return green(p) > 150 && red(p) < 120 && blue(p) < 120; }

// What a picture shows: where the table's line reaches, and what else.
struct Picture {
  int top = -1, bottom = -1;  // rows of the line's highest and lowest pixels
  int topColumn = -1;         // a column where it is highest
  int bottomColumn = -1;
  bool opaque = true;  // every pixel painted
  bool dot = false;    // the pitch dot is lit
};

Picture look(const DisplaySurface& s) {
  Picture pic;
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const std::uint32_t p = pixel(s, x, y);
      pic.opaque = pic.opaque && (p >> 24) == 0xff;
      pic.dot = pic.dot || onPitchDot(p);
      if (!onTableLine(p)) {
        continue;
      }
      if (pic.top < 0) {
        pic.top = y;
        pic.topColumn = x;
      }
      pic.bottom = y;
      pic.bottomColumn = x;
    }
  }
  return pic;
}

TEST(Lv2InlineDisplay, OfferedThroughExtensionDataOnly) {
  const DisplayInterface* display = displayInterface();
  ASSERT_NE(display, nullptr);
  EXPECT_NE(display->render, nullptr);
  EXPECT_EQ(morvel::lv2::descriptor()->extension_data("urn:example:other"), nullptr);
  EXPECT_EQ(morvel::lv2::descriptor()->extension_data(morvel::lv2::kInlineDisplayUri), nullptr);
}

// A table with its largest value at one entry and its smallest at another,
// put into the instrument; one block later (which drifts it some way back to
// the default, whose values are far smaller), every
// picture size must show the line reaching the rows and columns of the
// table's extremes, inside the margins, on an opaque picture of the size
// promised.
TEST(Lv2InlineDisplay, TheLinesExtremesFollowTheTable) {
  lv2test::Plugin plugin(kRate);
  ASSERT_TRUE(plugin.valid());
  const DisplayInterface* display = displayInterface();
  ASSERT_NE(display, nullptr);

  struct Shape {
    int highAt, lowAt;
    float high, low;
  };
  const Shape shapes[] = {{100, 700, 0.9f, -0.4f}, {900, 50, 0.5f, -1.7f}, {512, 3, 2.5f, -2.5f}};
  struct Size {
    std::uint32_t width, maxHeight;
  };
  const Size sizes[] = {{64, 100}, {150, 50}, {301, 400}, {90, 12}};
  for (const Shape& shape : shapes) {
    float* table = plugin.synth().wavetable;
    for (int i = 0; i < kTableSize; ++i) {
      table[i] = static_cast<float>(0.1 * std::sin(6.283185307179586 * i / kTablePeriod));
    }
    table[shape.highAt] = shape.high;
    table[shape.lowAt] = shape.low;
    table[kTablePeriod] = table[0];
    // One silent block longer than a fifteenth of a second: it snapshots
    // the table as it leaves it.
    constexpr std::uint32_t kLongBlock = 4096;
    std::fill_n(plugin.input.begin(), kLongBlock, 0.0f);
    plugin.run(kLongBlock);

    // The table as the block left it, and the scale of the picture.
    const float* after = plugin.synth().wavetable;
    const auto high = std::max_element(after, after + kTablePeriod);
    const auto low = std::min_element(after, after + kTablePeriod);
    float peak = std::max(*high, -*low);
    for (int i = 0; i < kTablePeriod; ++i) {
      peak = std::max(peak, std::fabs(plugin.synth().defaultWavetable[i]));
    }
    ASSERT_EQ(high - after, shape.highAt);
    ASSERT_EQ(low - after, shape.lowAt);

    for (const Size& size : sizes) {
      SCOPED_TRACE(testing::Message() << "table high at " << shape.highAt << ", picture "
                                      << size.width << " x at most " << size.maxHeight);
      const DisplaySurface* s = display->render(&plugin.instance(), size.width, size.maxHeight);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(s->width, static_cast<int>(size.width));
      ASSERT_EQ(s->height, static_cast<int>(std::min(size.maxHeight, (size.width + 1) / 2)));
      ASSERT_GE(s->stride, 4 * s->width);
      const Picture pic = look(*s);
      EXPECT_TRUE(pic.opaque);
      ASSERT_GE(pic.top, 0) << "no line drawn";
      const double top = InlineDisplay::rowOf(*high, peak, s->height);
      const double bottom = InlineDisplay::rowOf(*low, peak, s->height);
      EXPECT_NEAR(pic.top + 0.5, top, 1.5);
      EXPECT_NEAR(pic.bottom + 0.5, bottom, 1.5);
      // Where a spike stands well clear of the rest of the line, the line
      // reaches it there.
      const double middle = s->height / 2.0;
      if (middle - top > 3.0) {
        EXPECT_NEAR(pic.topColumn + 0.5, InlineDisplay::columnOf(shape.highAt, s->width), 2.0);
      }
      if (bottom - middle > 3.0) {
        EXPECT_NEAR(pic.bottomColumn + 0.5, InlineDisplay::columnOf(shape.lowAt, s->width), 2.0);
      }
      // Inside the margins: the line is 1.5 pixels wide.
      EXPECT_GE(pic.top, static_cast<int>(InlineDisplay::kMargin) - 1);
      EXPECT_LE(pic.bottom, s->height - static_cast<int>(InlineDisplay::kMargin));
    }
  }
  // Sizes the host may ask for that leave nothing to draw.
  EXPECT_EQ(display->render(&plugin.instance(), 0, 50), nullptr);
  EXPECT_EQ(display->render(&plugin.instance(), 50, 0), nullptr);
}

// While the input has a pitch the table changes with every captured cycle:
// the host is asked for a new picture at most 15 times a second. Once the
// input has been silent long enough for the table to settle on the default,
// it is asked for none. The dot shows whether the input has a pitch.
TEST(Lv2InlineDisplay, RedrawsAtMostFifteenASecondAndOnlyForAChange) {
  RedrawCounter host;
  lv2test::Plugin plugin(kRate, &host.feature);
  ASSERT_TRUE(plugin.valid());
  const DisplayInterface* display = displayInterface();
  std::int64_t position = 0;

  play(plugin, 1.0, true, position);
  const int pitched = host.calls.load();
  EXPECT_LE(pitched, InlineDisplay::kRedrawsPerSecond);
  EXPECT_GE(pitched, InlineDisplay::kRedrawsPerSecond - 2);
  const DisplaySurface* s = display->render(&plugin.instance(), 120, 60);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(look(*s).dot);

  play(plugin, 8.0, false, position);
  std::vector<float> settled(plugin.synth().wavetable, plugin.synth().wavetable + kTablePeriod);
  const int before = host.calls.load();
  play(plugin, 1.0, false, position);
  ASSERT_TRUE(std::equal(settled.begin(), settled.end(), plugin.synth().wavetable))
      << "the table has not settled after 8 s of silence";
  EXPECT_EQ(host.calls.load(), before);
  s = display->render(&plugin.instance(), 120, 60);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(look(*s).dot);
}

// A host without queue_draw still gets pictures of the current table.
TEST(Lv2InlineDisplay, WithoutQueueDrawPicturesStillFollowTheTable) {
  lv2test::Plugin plugin(kRate);
  ASSERT_TRUE(plugin.valid());
  const DisplayInterface* display = displayInterface();
  const DisplaySurface* s = display->render(&plugin.instance(), 100, 50);
  ASSERT_NE(s, nullptr);
  const Picture before = look(*s);
  const std::vector<unsigned char> first(s->data, s->data + s->stride * s->height);
  std::int64_t position = 0;
  play(plugin, 0.5, true, position);
  s = display->render(&plugin.instance(), 100, 50);
  ASSERT_NE(s, nullptr);
  const Picture after = look(*s);
  EXPECT_FALSE(before.dot);
  EXPECT_TRUE(after.dot);
  EXPECT_FALSE(std::equal(first.begin(), first.end(), s->data)) << "the same picture";
}

// run() on an audio thread, render() on this one, as in a host, until forty
// pictures have been drawn while blocks were played: every picture whole and
// of the size asked for. Under ThreadSanitizer any unordered access to the
// snapshots is reported.
TEST(Lv2InlineDisplay, RendersWhileRunGoesOnOnAnotherThread) {
  constexpr int kPictures = 40;
  RedrawCounter host;
  lv2test::Plugin plugin(kRate, &host.feature);
  ASSERT_TRUE(plugin.valid());
  const DisplayInterface* display = displayInterface();
  std::atomic<int> rendered{0};
  std::atomic<bool> done{false};
  double played = 0.0;
  std::thread audio([&] {
    std::int64_t position = 0;
    // A pitched half second, then a silent one, and so on.
    for (int round = 0; rendered.load(std::memory_order_acquire) < kPictures; ++round) {
      play(plugin, 0.05, round / 10 % 2 == 0, position);
    }
    played = static_cast<double>(position) / kRate;
    done.store(true, std::memory_order_release);
  });
  const std::uint32_t widths[] = {40, 97, 160};
  int lit = 0;
  while (!done.load(std::memory_order_acquire)) {
    const int n = rendered.load(std::memory_order_relaxed);
    const std::uint32_t width = widths[n % 3];
    const DisplaySurface* s = display->render(&plugin.instance(), width, 64);
    EXPECT_NE(s, nullptr);
    if (s != nullptr) {
      EXPECT_EQ(s->width, static_cast<int>(width));
      const Picture pic = look(*s);
      EXPECT_TRUE(pic.opaque);
      EXPECT_GE(pic.top, 0);
      lit += pic.dot ? 1 : 0;
    }
    rendered.store(n + 1, std::memory_order_release);
  }
  audio.join();
  EXPECT_GT(host.calls.load(), 0);
  std::printf("%d pictures while run() played %.1f s, %d with the pitch dot, %d redraws asked\n",
              rendered.load(), played, lit, host.calls.load());
}

}  // namespace
