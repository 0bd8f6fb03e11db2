// SPDX-License-Identifier: ISC
// The LV2 plug-in's small picture for a host's mixer strip: the wavetable the
// instrument plays, one period as a line, with its built-in default faint
// behind it and a dot lit while the input has a pitch.
//
// Hosts that draw such pictures offer the inline-display extension: the
// plug-in answers an interface whose render call the host makes on its GUI
// thread, and the host may hand it a queue_draw feature, which the plug-in
// calls (from run() too) to ask for a new picture. The declarations below are
// this plug-in's own, written from the extension's description.
//
// run() and render() meet only in two snapshot buffers: run() copies the
// table into the one that render() is not reading and publishes it by
// flipping an atomic index; render() marks the published one as being read
// while it draws from it. No lock, no allocation and no drawing in run();
// cairo draws in render() only.
#pragma once

#include <lv2/core/lv2.h>

#include <atomic>
#include <cstdint>

#include "instrument/sizes.h"

typedef struct _cairo_surface cairo_surface_t;

namespace morvel::lv2 {

inline constexpr char kInlineDisplayUri[] = "http://harrisonconsoles.com/lv2/inlinedisplay";
inline constexpr char kInlineDisplayInterfaceUri[] =
    "http://harrisonconsoles.com/lv2/inlinedisplay#interface";
inline constexpr char kQueueDrawUri[] = "http://harrisonconsoles.com/lv2/inlinedisplay#queue_draw";

// The picture as the host reads it: ARGB32 pixels (premultiplied alpha, native
// byte order), `stride` bytes from one row to the next. The plug-in owns it;
// it stays valid until the next render() or the instance's cleanup.
struct DisplaySurface {
  unsigned char* data;
  int width;
  int height;
  int stride;
};

// What extension_data answers for the interface's URI. render is called on
// the host's GUI thread with the width available and the tallest picture it
// takes; it answers null when it cannot draw.
struct DisplayInterface {
  DisplaySurface* (*render)(LV2_Handle instance, std::uint32_t width, std::uint32_t maxHeight);
};

// The host's queue_draw feature: queueDraw(handle) asks for a render soon.
struct QueueDrawFeature {
  void* handle;
  void (*queueDraw)(void* handle);
};

class InlineDisplay {
public:
  // Redraws asked for at most this often a second.
  static constexpr int kRedrawsPerSecond = 15;
  // Space kept clear around the lines, in pixels.
  static constexpr double kMargin = 2.0;
  // Colours (red, green, blue, alpha) of the table, the default and the dot.
  static constexpr double kTableColour[4] = {1.0, 0.75, 0.2, 1.0};
  static constexpr double kDefaultColour[4] = {0.6, 0.6, 0.6, 0.35};
  static constexpr double kPitchColour[4] = {0.3, 0.9, 0.3, 1.0};
  static constexpr double kBackground[3] = {0.1, 0.1, 0.1};

  // Non-real-time thread: both snapshots hold `defaultTable`, which is also
  // the faint one drawn behind. `sampleRate` paces the redraw requests.
  InlineDisplay(const float* defaultTable, float sampleRate);
  ~InlineDisplay();
  InlineDisplay(const InlineDisplay&) = delete;
  InlineDisplay& operator=(const InlineDisplay&) = delete;

  // From instantiate's feature list; null when the host offers none.
  void setQueueDraw(const QueueDrawFeature* feature) { queueDraw_ = feature; }

  // Audio thread, after each block; real-time safe. Once a fifteenth of a
  // second of samples has passed since the last snapshot, copies `table`
  // (kTablePeriod entries) into the free buffer and publishes it, and asks
  // the host for a redraw, but only when the table or `pitched` changed.
  void afterBlock(const float* table, bool pitched, std::uint32_t frames);

  // GUI thread: draws the latest snapshot `width` pixels wide and
  // min(maxHeight, (width + 1) / 2) high. Null for a zero size or when cairo
  // cannot make the surface.
  DisplaySurface* render(std::uint32_t width, std::uint32_t maxHeight);

  // Where render() puts the value v of a picture `height` high, for tables
  // whose largest magnitude is `peak`: v = +peak on the top margin, -peak on
  // the bottom one.
  static double rowOf(double v, double peak, int height);
  // Where render() puts table entry i (0..kTablePeriod; kTablePeriod closes
  // the period) in a picture `width` wide.
  static double columnOf(int i, int width);

private:
  struct Snapshot {
    float table[kTablePeriod];
    bool pitched;
  };
  // state_: bit 0 the published snapshot; bits 1-2 the one render() reads,
  // plus one (0: none).
  static constexpr std::uint32_t kPublished = 1;
  static constexpr std::uint32_t kReadingShift = 1;
  static constexpr std::uint32_t kReadingMask = 3u << kReadingShift;

  Snapshot snapshots_[2];
  std::atomic<std::uint32_t> state_{0};
  float defaultTable_[kTablePeriod];
  const QueueDrawFeature* queueDraw_ = nullptr;
  std::uint32_t interval_;
  std::uint32_t sinceSnapshot_;

  cairo_surface_t* surface_ = nullptr;
  DisplaySurface picture_{};
};

}  // namespace morvel::lv2
