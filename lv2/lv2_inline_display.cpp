// SPDX-License-Identifier: ISC
// The inline display: snapshots taken in run(), pictures drawn in render().
#include "lv2/lv2_inline_display.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace morvel::lv2 {
namespace {

// The largest magnitude in a table.
float peakOf(const float* table) {
  float peak = 0.0f;
  for (int32 i = 0; i < kTablePeriod; ++i) {
    peak = std::max(peak, std::fabs(table[i]));
  }
  return peak;
}

// One period of `table` as a path, closed by entry 0 again.
void tracePeriod(cairo_t* cr, const float* table, double peak, int width, int height) {
  for (int32 i = 0; i <= kTablePeriod; ++i) {
    const double x = InlineDisplay::columnOf(i, width);
    const double y = InlineDisplay::rowOf(table[i % kTablePeriod], peak, height);
    if (i == 0) {
      cairo_move_to(cr, x, y);
    } else {
      cairo_line_to(cr, x, y);
    }
  }
}

void setColour(cairo_t* cr, const double (&rgba)[4]) {
  cairo_set_source_rgba(cr, rgba[0], rgba[1], rgba[2], rgba[3]);
}

}  // namespace

InlineDisplay::InlineDisplay(const float* defaultTable, float sampleRate) {
  std::copy_n(defaultTable, kTablePeriod, defaultTable_);
  for (Snapshot& snapshot : snapshots_) {
    std::copy_n(defaultTable, kTablePeriod, snapshot.table);
    snapshot.pitched = false;
  }
  // A fifteenth of a second; a rate the instrument refuses gives the
  // shortest interval, one block.
  const double interval = std::isfinite(sampleRate) && sampleRate > 0.0f
                              ? std::ceil(static_cast<double>(sampleRate) / kRedrawsPerSecond)
                              : 1.0;
  interval_ = static_cast<std::uint32_t>(std::clamp(interval, 1.0, 1.0e9));
  sinceSnapshot_ = interval_;  // the first block may take one at once
}

InlineDisplay::~InlineDisplay() {
  if (surface_ != nullptr) {
    cairo_surface_destroy(surface_);
  }
}

void InlineDisplay::afterBlock(const float* table, bool pitched, std::uint32_t frames) {
  sinceSnapshot_ = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{sinceSnapshot_} + frames, interval_));
  if (sinceSnapshot_ < interval_) {
    return;
  }
  // Only this thread flips the published bit, so the snapshot it names is
  // the last one written here, and the other one is free unless render()
  // still reads it from before the last flip.
  const std::uint32_t state = state_.load(std::memory_order_acquire);
  const std::uint32_t published = state & kPublished;
  const Snapshot& last = snapshots_[published];
  if (last.pitched == pitched && std::memcmp(last.table, table, sizeof last.table) == 0) {
    sinceSnapshot_ = 0;
    return;
  }
  const std::uint32_t target = published ^ 1u;
  if (((state & kReadingMask) >> kReadingShift) == target + 1) {
    return;  // render() still draws from it: next block
  }
  Snapshot& next = snapshots_[target];
  std::memcpy(next.table, table, sizeof next.table);
  next.pitched = pitched;
  state_.fetch_xor(kPublished, std::memory_order_acq_rel);
  sinceSnapshot_ = 0;
  if (queueDraw_ != nullptr && queueDraw_->queueDraw != nullptr) {
    queueDraw_->queueDraw(queueDraw_->handle);
  }
}

double InlineDisplay::rowOf(double v, double peak, int height) {
  const double middle = height / 2.0;
  const double reach = std::max(middle - kMargin, 0.0);
  return peak > 0.0 ? middle - v * reach / peak : middle;
}

double InlineDisplay::columnOf(int i, int width) {
  return kMargin + std::max(width - 2.0 * kMargin, 0.0) * i / kTablePeriod;
}

DisplaySurface* InlineDisplay::render(std::uint32_t width, std::uint32_t maxHeight) {
  const auto w = static_cast<int>(std::min<std::uint32_t>(width, 4096));
  const auto h = static_cast<int>(std::min<std::uint32_t>(maxHeight, (w + 1u) / 2u));
  if (w <= 0 || h <= 0) {
    return nullptr;
  }
  if (surface_ == nullptr || cairo_image_surface_get_width(surface_) != w ||
      cairo_image_surface_get_height(surface_) != h) {
    if (surface_ != nullptr) {
      cairo_surface_destroy(surface_);
    }
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface_);
      surface_ = nullptr;
      return nullptr;
    }
  }

  // Take the published snapshot for reading: run() will not write it until
  // it is let go.
  std::uint32_t state = state_.load(std::memory_order_acquire);
  std::uint32_t reading;
  do {
    reading = state & kPublished;
  } while (!state_.compare_exchange_weak(state,
                                         (state & ~kReadingMask) | ((reading + 1) << kReadingShift),
                                         std::memory_order_acq_rel, std::memory_order_acquire));
  const Snapshot& snapshot = snapshots_[reading];

  cairo_t* cr = cairo_create(surface_);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, kBackground[0], kBackground[1], kBackground[2]);
  cairo_paint(cr);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);

  const double peak = std::max(peakOf(snapshot.table), peakOf(defaultTable_));
  tracePeriod(cr, defaultTable_, peak, w, h);
  setColour(cr, kDefaultColour);
  cairo_set_line_width(cr, 1.0);
  cairo_stroke(cr);

  tracePeriod(cr, snapshot.table, peak, w, h);
  setColour(cr, kTableColour);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);

  if (snapshot.pitched) {
    const double radius = std::min(2.5, h / 4.0);
    cairo_arc(cr, w - kMargin - radius, kMargin + radius, radius, 0.0, 2.0 * M_PI);
    setColour(cr, kPitchColour);
    cairo_fill(cr);
  }
  state_.fetch_and(~kReadingMask, std::memory_order_release);
  cairo_destroy(cr);

  cairo_surface_flush(surface_);
  picture_.data = cairo_image_surface_get_data(surface_);
  picture_.width = w;
  picture_.height = h;
  picture_.stride = cairo_image_surface_get_stride(surface_);
  return &picture_;
}

}  // namespace morvel::lv2
