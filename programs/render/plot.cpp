// SPDX-License-Identifier: ISC
#include "programs/render/plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "programs/common/render_error.h"
#include "programs/render/levels.h"

namespace morvel {
namespace {

// The canvas is 1600 by 1000 pixels. Every panel shares one plot width of 1600 - 70 - 30 = 1500
// pixels, so one x position means the same moment in each panel.
constexpr int kWidth = 1600;
constexpr int kHeight = 1000;
constexpr double kMarginLeft = 70;
constexpr double kMarginRight = 30;
constexpr double kPlotWidth = kWidth - kMarginLeft - kMarginRight;
constexpr double kTitleGap = 40;           // between the title and the line on its right
constexpr double kPanelLabelHeight = 22;   // a panel's name at its top left
constexpr double kPitchLabelSpacing = 12;  // between the baselines of two note names
constexpr double kMarkerSpacing = 16;      // between two cycle numbers on one line
constexpr double kMarkerLineHeight = 12;   // a crowded cycle number goes this much lower
// Crowded cycle numbers step down through this many lines, then return to the top line.
constexpr int kMarkerLines = 3;

// Components run from 0 to 1, as cairo takes them.
struct Rgb {
  double r, g, b;
};
constexpr Rgb kBackground{0.98, 0.98, 0.97};
constexpr Rgb kPanel{1.0, 1.0, 1.0};
constexpr Rgb kGrid{0.88, 0.88, 0.86};
constexpr Rgb kText{0.15, 0.15, 0.17};
constexpr Rgb kFaintText{0.45, 0.45, 0.48};
constexpr Rgb kInputColour{0.36, 0.45, 0.56};
constexpr Rgb kOutputColour{0.80, 0.33, 0.10};
constexpr Rgb kNoteColour{0.42, 0.30, 0.62};
constexpr Rgb kUncapturedColour{0.85, 0.80, 0.70};
constexpr Rgb kBuiltInColour{0.55, 0.55, 0.55};
// A stretch without a capture is labelled where it is at least this wide.
constexpr double kUncapturedLabelWidth = 170;

// The top left corner and the size in pixels, with y growing downward as in cairo.
struct Box {
  double x, y, w, h;
};

void colour(cairo_t* cr, Rgb c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// The point (x, y) is the baseline. `align` is the fraction of the text's advance moved left: 0
// starts at x, 0.5 centres on x, and 1.0 ends at x.
void text(cairo_t* cr, double x, double y, const std::string& s, double size, Rgb c,
          bool bold = false, double align = 0.0) {
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, s.c_str(), &extents);
  colour(cr, c);
  cairo_move_to(cr, x - align * extents.x_advance, y);
  cairo_show_text(cr, s.c_str());
}

// Selects the same face and size as text(), so the measured width matches what text() draws.
double textWidth(cairo_t* cr, const std::string& s, double size, bool bold) {
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, s.c_str(), &extents);
  return extents.x_advance;
}

// `s` as it fits into `width`: whole, or with its middle left out (the
// start and the file names at its end stay readable).
std::string fitText(cairo_t* cr, const std::string& s, double size, bool bold, double width) {
  if (textWidth(cr, s, size, bold) <= width) {
    return s;
  }
  static const std::string kEllipsis = "\u2026";
  // Where each UTF-8 character starts, so that none is cut in half.
  std::vector<std::size_t> starts;
  // A UTF-8 lead byte gives its character's length: below 0x80 is one byte, below 0xE0 two, below
  // 0xF0 three, otherwise four. Continuation bytes are stepped over, so `starts` holds one entry
  // per character.
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    starts.push_back(i);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  const std::size_t count = starts.size();
  // Maps character indices to a byte substring. An index at or past `count` means the end of the
  // string.
  auto piece = [&](std::size_t from, std::size_t to) {
    const std::size_t begin = from < count ? starts[from] : s.size();
    const std::size_t end = to < count ? starts[to] : s.size();
    return s.substr(begin, end - begin);
  };
  // Tries to keep count-1 characters, then fewer, so the first candidate that fits is the longest.
  // For example, with 10 characters and keep 9, head is 3: characters 0–2, the ellipsis, then
  // characters 4–9.
  for (std::size_t keep = count; keep-- > 0;) {
    const std::size_t head = keep / 3;  // more of the end, where the names are
    const std::string candidate = piece(0, head) + kEllipsis + piece(count - (keep - head), count);
    if (textWidth(cr, candidate, size, bold) <= width) {
      return candidate;
    }
  }
  // Reached only when even the bare ellipsis from keep 0 is too wide.
  return kEllipsis;
}

// Uses MIDI numbering with 60 as C4: 60 % 12 = 0 gives "C", and 60 / 12 - 1 = 4. The callers here
// pass notes from 0 to 127.
std::string noteName(int note) {
  static const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return std::string(names[note % 12]) + std::to_string(note / 12 - 1);
}

std::string seconds(double s) {
  char buffer[32];
  // Two decimals below ten seconds and one from ten on: 3.456 gives "3.46 s" and 12.34 gives "12.3
  // s".
  std::snprintf(buffer, sizeof buffer, s < 10 ? "%.2f s" : "%.1f s", s);
  return buffer;
}

void panel(cairo_t* cr, const Box& box, const std::string& label) {
  colour(cr, kPanel);
  cairo_rectangle(cr, box.x, box.y, box.w, box.h);
  cairo_fill(cr);
  colour(cr, kGrid);
  cairo_set_line_width(cr, 1);
  // The border is inset half a pixel, so the one-pixel line covers whole pixels instead of
  // blurring across two.
  cairo_rectangle(cr, box.x + 0.5, box.y + 0.5, box.w - 1, box.h - 1);
  cairo_stroke(cr);
  // The label is right-aligned 10 pixels left of the box, in the left margin.
  text(cr, box.x - 10, box.y + 16, label, 13, kText, true, 1.0);
}

// Seconds between time-axis ticks: 1, 2 or 5 times a power of ten, giving
// about a dozen ticks.
double tickStep(double length) {
  // Takes the smallest 1, 2 or 5 times a power of ten that is not below length/12. For 30 s: raw
  // is 2.5 and power is 1; 1 and 2 are too small, so the step is 5.
  const double raw = length / 12;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * power >= raw) {
      return m * power;
    }
  }
  return 10 * power;
}

void timeGrid(cairo_t* cr, const Box& box, double length) {
  const double step = tickStep(length);
  colour(cr, kGrid);
  cairo_set_line_width(cr, 1);
  // Starts one step in and stops before `length`, so no grid line lands on the panel's border.
  for (double t = step; t < length; t += step) {
    const double x = std::round(box.x + t / length * box.w) + 0.5;
    cairo_move_to(cr, x, box.y + 1);
    cairo_line_to(cr, x, box.y + box.h - 1);
  }
  cairo_stroke(cr);
}

// A waveform over the whole render as a band from each column's minimum
// to its maximum, scaled so the loudest point fills the panel.
void envelope(cairo_t* cr, const Box& box, const Envelope& env, const PlotData& data, Rgb c) {
  const double total = static_cast<double>(data.length);
  // The peak is taken over this envelope alone, so input and output are each scaled to their own
  // loudest point.
  float peak = 0.0f;
  for (std::size_t i = 0; i < env.low.size(); ++i) {
    peak = std::max({peak, std::fabs(env.low[i]), std::fabs(env.high[i])});
  }
  const double mid = box.y + box.h / 2;
  colour(cr, kGrid);
  cairo_move_to(cr, box.x, std::round(mid) + 0.5);
  cairo_line_to(cr, box.x + box.w, std::round(mid) + 0.5);
  cairo_stroke(cr);
  char scale[64];
  // Near-silence is drawn flat, not scaled up to look like sound.
  if (peak < kSilentPeak) {
    text(cr, box.x - 10, mid + 4, "silent", 11, kFaintText, false, 1.0);
    return;
  }
  std::snprintf(scale, sizeof scale, "%.1f dB", 20 * std::log10(peak));
  text(cr, box.x - 10, box.y + 32, "peak", 11, kFaintText, false, 1.0);
  text(cr, box.x - 10, box.y + 46, scale, 11, kFaintText, false, 1.0);
  // Leaves 6 pixels of headroom above and below the loudest point.
  const double half = box.h / 2 - 6;
  const double gain = half / peak;
  const int columns = static_cast<int>(box.w);
  const std::size_t buckets = env.low.size();
  colour(cr, c);
  cairo_set_line_width(cr, 1);
  for (int x = 0; x < columns; ++x) {
    // The buckets whose samples fall in this column.
    const double from = x / box.w * total / data.bucket;
    const double to = (x + 1) / box.w * total / data.bucket;
    auto first = static_cast<std::size_t>(from);
    // At least one bucket per column, for when there are more columns than buckets.
    auto last = std::max(first + 1, static_cast<std::size_t>(std::ceil(to)));
    // Columns past the recorded buckets stay empty.
    if (first >= buckets) {
      break;
    }
    last = std::min(last, buckets);
    float low = env.low[first];
    float high = env.high[first];
    for (std::size_t b = first; b < last; ++b) {
      low = std::min(low, env.low[b]);
      high = std::max(high, env.high[b]);
    }
    const double top = mid - high * gain;
    const double bottom = mid - low * gain;
    // At least one pixel tall, so a flat stretch still shows as a line.
    cairo_rectangle(cr, box.x + x, top, 1, std::max(1.0, bottom - top));
  }
  // One fill covers all the column rectangles added above.
  cairo_fill(cr);
}

void pianoRoll(cairo_t* cr, const Box& box, const PlotData& data) {
  if (data.notes.empty()) {
    text(cr, box.x + 10, box.y + box.h / 2 + 4, "no notes", 12, kFaintText);
    return;
  }
  int lowest = 127;
  int highest = 0;
  for (const PlotNote& n : data.notes) {
    lowest = std::min(lowest, n.note);
    highest = std::max(highest, n.note);
  }
  // Pads the note range by two semitones on each side, kept within MIDI's 0–127.
  lowest = std::max(0, lowest - 2);
  highest = std::min(127, highest + 2);
  // Example: notes 60–72 pad to 58–74, which is 17 rows; (150 - 8) / 17 is about 8.35 pixels per
  // row. The highest note sits at the top.
  const double rowHeight = (box.h - 8) / (highest - lowest + 1);
  auto rowY = [&](int note) { return box.y + 4 + (highest - note) * rowHeight; };
  // Octave lines at every C, named where the name fits: clear of the
  // panel's own label and of the name below it.
  double lastLabel = box.y + box.h + kPitchLabelSpacing;
  for (int note = lowest; note <= highest; ++note) {
    if (note % 12 != 0) {
      continue;
    }
    colour(cr, kGrid);
    // The octave line runs along the bottom edge of the C row.
    cairo_move_to(cr, box.x + 1, std::round(rowY(note) + rowHeight) + 0.5);
    cairo_line_to(cr, box.x + box.w - 1, std::round(rowY(note) + rowHeight) + 0.5);
    cairo_stroke(cr);
    const double y = rowY(note) + rowHeight / 2 + 4;
    if (y < box.y + kPanelLabelHeight + kPitchLabelSpacing || lastLabel - y < kPitchLabelSpacing) {
      continue;
    }
    text(cr, box.x - 10, y, noteName(note), 10, kFaintText, false, 1.0);
    lastLabel = y;
  }
  const double total = static_cast<double>(data.length);
  // Notes that go on past a render cut short (--length) end at its edge.
  cairo_save(cr);
  cairo_rectangle(cr, box.x, box.y, box.w, box.h);
  cairo_clip(cr);
  for (const PlotNote& n : data.notes) {
    const double x0 = box.x + static_cast<double>(n.start) / total * box.w;
    const double x1 = box.x + static_cast<double>(n.end) / total * box.w;
    // Opacity rises with velocity from 0.35 to 1.0: velocity 127 is fully opaque and 64 about
    // 0.68.
    colour(cr, kNoteColour, 0.35 + 0.65 * n.velocity / 127.0);
    // At least 2 pixels in each direction, so very short notes stay visible. The 1-pixel
    // shortening leaves a gap between back-to-back notes.
    cairo_rectangle(cr, x0, rowY(n.note) + 0.5, std::max(2.0, x1 - x0 - 1),
                    std::max(2.0, rowHeight - 1));
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

void timeAxis(cairo_t* cr, const Box& box, double length) {
  const double step = tickStep(length);
  // The small tolerance keeps a tick exactly at the end despite accumulated rounding. Labels take
  // one decimal only when the step is under a second.
  for (double t = 0; t <= length + 1e-9; t += step) {
    const double x = box.x + t / length * box.w;
    char label[32];
    std::snprintf(label, sizeof label, step < 1 ? "%.1f" : "%.0f", t);
    text(cr, x, box.y + 14, label, 11, kFaintText, false, 0.5);
  }
  text(cr, box.x + box.w, box.y + 30, "seconds", 11, kFaintText, false, 1.0);
}

// The stretches of input in which nothing was captured, shaded, the first
// wide one labelled.
void uncapturedStretches(cairo_t* cr, const Box& box, const PlotData& data, double length) {
  bool labelled = false;
  for (const auto& [from, to] : data.uncaptured) {
    // Stretches are in input samples; dividing by the sample rate gives seconds, then by `length`
    // gives the fraction of the panel width.
    const double x0 = box.x + static_cast<double>(from) / data.sampleRate / length * box.w;
    const double x1 = box.x + static_cast<double>(to) / data.sampleRate / length * box.w;
    colour(cr, kUncapturedColour, 0.45);
    cairo_rectangle(cr, x0, box.y + 1, std::max(1.0, x1 - x0), box.h - 2);
    cairo_fill(cr);
    // Only the first stretch at least 170 pixels wide gets the text; narrower ones are only
    // shaded.
    if (!labelled && x1 - x0 >= kUncapturedLabelWidth) {
      text(cr, x0 + 6, box.y + box.h - 8, "nothing captured: the built-in timbre plays", 11,
           kFaintText);
      labelled = true;
    }
  }
}

void cycleRow(cairo_t* cr, const Box& row, const PlotData& data, const Box& outputBox) {
  text(cr, row.x, row.y - 12, "Single output cycles while a note is held", 13, kText, true);
  if (data.cycles.empty()) {
    text(cr, row.x, row.y + 30, "no note was held long enough to show a cycle", 12, kFaintText);
    return;
  }
  const double gap = 16;
  const auto count = static_cast<double>(data.cycles.size());
  // Cells are capped at 300 pixels. With 6 cycles: (1500 - 5·16) / 6 ≈ 236.7 pixels; with 3 cycles
  // the formula gives 489, so 300 is used.
  const double cellWidth = std::min(300.0, (row.w - gap * (count - 1)) / count);
  // One scale for all cells, so level changes show as well as shape.
  float peak = 0.0f;
  std::vector<std::vector<float>> shapes;
  std::vector<std::vector<float>> inputs;
  // One point per pixel, leaving 8 pixels at each side of the cell, which matches the `cell.x + 8
  // + p` used in curve.
  const int points = static_cast<int>(cellWidth) - 16;
  // The built-in timbre, started at its fundamental's rising zero crossing
  // like the cycles it stands beside.
  std::vector<float> builtIn;
  if (!data.builtInCycle.empty()) {
    std::vector<float> periods;
    // Three copies of the period satisfy extractCycle's need for at least two periods plus two
    // samples. They also let its start, anywhere within the first period, be followed by a whole
    // period.
    for (int i = 0; i < 3; ++i) {
      periods.insert(periods.end(), data.builtInCycle.begin(), data.builtInCycle.end());
    }
    builtIn = extractCycle(periods, static_cast<double>(data.builtInCycle.size()), points);
  }
  float builtInPeak = 0.0f;
  for (float v : builtIn) {
    builtInPeak = std::max(builtInPeak, std::fabs(v));
  }
  for (const PlotCycle& c : data.cycles) {
    shapes.push_back(extractCycle(c.samples, c.period, points));
    inputs.push_back(c.inputPeriod > 0 ? extractCycle(c.input, c.inputPeriod, points)
                                       : std::vector<float>());
    // Only the output shapes share `peak`. The input and built-in curves get their own scales
    // below.
    for (float v : shapes.back()) {
      peak = std::max(peak, std::fabs(v));
    }
  }
  auto curve = [&](const Box& cell, const std::vector<float>& shape, double gain) {
    const double mid = cell.y + cell.h / 2;
    for (std::size_t p = 0; p < shape.size(); ++p) {
      const double x = cell.x + 8 + static_cast<double>(p);
      const double y = mid - shape[p] * gain;
      if (p == 0) {
        cairo_move_to(cr, x, y);
      } else {
        cairo_line_to(cr, x, y);
      }
    }
    cairo_stroke(cr);
  };
  const std::string inputKey = "input cycle at the same moment, own scale";
  // The input key is right-aligned at the row's end; the built-in key ends 16 pixels before it.
  text(cr, row.x + row.w, row.y - 12, inputKey, 11, kInputColour, false, 1.0);
  if (builtInPeak >= kSilentPeak) {
    text(cr, row.x + row.w - textWidth(cr, inputKey, 11, false) - 16, row.y - 12,
         "built-in timbre, dashed", 11, kBuiltInColour, false, 1.0);
  }
  const double total = static_cast<double>(data.length);
  double lastMarker = 0.0;
  int markerLine = 0;
  for (std::size_t i = 0; i < data.cycles.size(); ++i) {
    const PlotCycle& c = data.cycles[i];
    const Box cell{row.x + static_cast<double>(i) * (cellWidth + gap), row.y, cellWidth, row.h};
    panel(cr, cell, "");
    const double mid = cell.y + cell.h / 2;
    colour(cr, kGrid);
    cairo_move_to(cr, cell.x + 8, std::round(mid) + 0.5);
    cairo_line_to(cr, cell.x + cell.w - 8, std::round(mid) + 0.5);
    cairo_stroke(cr);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    float inputPeak = 0.0f;
    for (float v : inputs[i]) {
      inputPeak = std::max(inputPeak, std::fabs(v));
    }
    // Drawing order is dashed built-in first, then input, then output, so the output curve lies on
    // top.
    if (builtInPeak >= kSilentPeak) {
      colour(cr, kBuiltInColour, 0.6);
      cairo_set_line_width(cr, 1);
      const double dashes[] = {4, 3};
      cairo_set_dash(cr, dashes, 2, 0);
      // Half the cell minus 30 pixels leaves room above and below for the number and time text.
      // With a 230-pixel row that is 85 pixels of amplitude.
      curve(cell, builtIn, (cell.h / 2 - 30) / builtInPeak);
      // Clears the dash pattern so the later strokes are solid.
      cairo_set_dash(cr, nullptr, 0, 0);
    }
    if (inputPeak >= kSilentPeak) {
      colour(cr, kInputColour, 0.45);
      cairo_set_line_width(cr, 1.5);
      curve(cell, inputs[i], (cell.h / 2 - 30) / inputPeak);
    }
    if (peak >= kSilentPeak) {
      colour(cr, kOutputColour);
      cairo_set_line_width(cr, 2);
      curve(cell, shapes[i], (cell.h / 2 - 30) / peak);
    }
    const std::string number = std::to_string(i + 1);
    const double when = static_cast<double>(c.moment) / data.sampleRate;
    text(cr, cell.x + 8, cell.y + 18, number, 12, kOutputColour, true);
    text(cr, cell.x + 24, cell.y + 18, seconds(when) + "   " + noteName(c.note), 12, kText);
    // Mark the moment on the output waveform; a number that would touch
    // the one before goes a line lower.
    const double x = outputBox.x + static_cast<double>(c.moment) / total * outputBox.w;
    // Only the previous marker is compared. For markers at x = 100, 110, 120 and 130, the lines
    // are 0, 1, 2, 0.
    markerLine = i > 0 && x - lastMarker < kMarkerSpacing ? (markerLine + 1) % kMarkerLines : 0;
    lastMarker = x;
    const double labelY = outputBox.y + 16 + markerLine * kMarkerLineHeight;
    colour(cr, kOutputColour, 0.5);
    cairo_set_line_width(cr, 1);
    const double dashes[] = {3, 3};
    cairo_set_dash(cr, dashes, 2, 0);
    // The dashed line starts just below its number and runs to the bottom of the output panel.
    cairo_move_to(cr, std::round(x) + 0.5, labelY + 6);
    cairo_line_to(cr, std::round(x) + 0.5, outputBox.y + outputBox.h);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    text(cr, x, labelY, number, 11, kOutputColour, true, 0.5);
  }
}

// This is cairo's write callback, with the FILE* passed as `closure`. A short write becomes a
// write error, which cairo returns from the stream call.
cairo_status_t writeToFile(void* closure, const unsigned char* bytes, unsigned int length) {
  return std::fwrite(bytes, 1, length, static_cast<std::FILE*>(closure)) == length
             ? CAIRO_STATUS_SUCCESS
             : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

double estimatePeriod(const float* x, int count, int shortest, int longest) {
  // Capping `longest` at count/2 leaves room for the comparison window at every lag.
  longest = std::min(longest, count / 2);
  if (shortest < 1 || longest <= shortest) {
    return 0.0;
  }
  // Indexed by lag, up to longest+1.
  std::vector<double> score(static_cast<std::size_t>(longest + 2), 0.0);
  // Every lag sums the same number of products, so the scores are comparable. The largest index
  // read is span - 1 + longest + 1 = count - 1.
  const int span = count - longest - 1;
  // Lags run one beyond the range at each end, so every candidate lag has two neighbours for the
  // peak test and the parabola.
  for (int lag = shortest - 1; lag <= longest + 1; ++lag) {
    double product = 0.0;
    double energyA = 0.0;
    double energyB = 0.0;
    for (int i = 0; i < span; ++i) {
      product += static_cast<double>(x[i]) * x[i + lag];
      energyA += static_cast<double>(x[i]) * x[i];
      energyB += static_cast<double>(x[i + lag]) * x[i + lag];
    }
    // The normalised correlation, 1 for identical windows. It is 0 where either window holds no
    // energy.
    score[static_cast<std::size_t>(lag)] =
        energyA > 0 && energyB > 0 ? product / std::sqrt(energyA * energyB) : 0.0;
  }
  // The first peak that comes close to the best one, so that a multiple of
  // the period does not win; refined between samples by a parabola.
  double best = 0.0;
  for (int lag = shortest; lag <= longest; ++lag) {
    best = std::max(best, score[static_cast<std::size_t>(lag)]);
  }
  if (best < 0.5) {
    return 0.0;
  }
  for (int lag = shortest; lag <= longest; ++lag) {
    const double a = score[static_cast<std::size_t>(lag - 1)];
    const double b = score[static_cast<std::size_t>(lag)];
    const double c = score[static_cast<std::size_t>(lag + 1)];
    // This picks the first local maximum within 90% of the best. If period 100 scores 0.95 and lag
    // 200 scores 0.97, lag 100 clears 0.873 and wins.
    if (b >= a && b >= c && b >= 0.9 * best) {
      const double bend = a - 2 * b + c;
      // The vertex of the parabola through a, b and c. For a = 0.8, b = 0.9, c = 0.85: bend is
      // -0.15 and the offset is 0.5·(-0.05)/(-0.15) ≈ 0.17, toward the higher neighbour.
      return lag + (bend < 0 ? 0.5 * (a - c) / bend : 0.0);
    }
  }
  // Reached when the best score sits at the range's edge and rises toward a neighbour outside it.
  return 0.0;
}

std::vector<float> extractCycle(const std::vector<float>& s, double period, int points) {
  // When the input is too short, the zero-filled shape comes back and draws as a flat line.
  std::vector<float> shape(static_cast<std::size_t>(std::max(points, 0)), 0.0f);
  // Needs two periods plus two samples: a start within the first period, then one more period,
  // plus the interpolation's next sample.
  if (points <= 0 || period < 2 || static_cast<double>(s.size()) < 2 * period + 2) {
    return shape;
  }
  // Phase of the fundamental over the first period.
  double c = 0.0;
  double q = 0.0;
  // The sums use whole samples only, but the angle uses the real period.
  const auto whole = static_cast<int>(period);
  for (int i = 0; i < whole; ++i) {
    const double x = 2 * std::numbers::pi * i / period;
    c += s[static_cast<std::size_t>(i)] * std::cos(x);
    q += s[static_cast<std::size_t>(i)] * std::sin(x);
  }
  // fundamental ~ q sin(x) + c cos(x) = r sin(x + phi), phi = atan2(c, q);
  // it rises through zero where x = -phi.
  double startPhase = -std::atan2(c, q);
  if (startPhase < 0) {
    startPhase += 2 * std::numbers::pi;
  }
  const double start = startPhase / (2 * std::numbers::pi) * period;
  for (int p = 0; p < points; ++p) {
    // Spacing by points - 1 puts the last point one full period after the first, so a steady wave
    // starts and ends at the same value.
    const double at = start + period * p / (points - 1);
    const auto i = static_cast<std::size_t>(at);
    const double frac = at - static_cast<double>(i);
    const double next = i + 1 < s.size() ? s[i + 1] : s[i];
    shape[static_cast<std::size_t>(p)] = static_cast<float>((1 - frac) * s[i] + frac * next);
  }
  return shape;
}

void drawPlot(const PlotData& data, int fd, const std::string& name) {
  // An RGB surface without alpha, since every pixel is painted over by the background.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  colour(cr, kBackground);
  cairo_paint(cr);

  // The length is in seconds and never below one sample's worth, so the divisions by it stay
  // finite for an empty render.
  const double length = std::max(1.0, static_cast<double>(data.length)) / data.sampleRate;
  char subtitle[160];
  std::snprintf(subtitle, sizeof subtitle, "%s at %d Hz, %zu notes", seconds(length).c_str(),
                data.sampleRate, data.notes.size());
  const double subtitleWidth = textWidth(cr, subtitle, 13, false);
  text(cr, kWidth - kMarginRight, 32, subtitle, 13, kFaintText, false, 1.0);
  // The title gets whatever the right-aligned subtitle and a 40-pixel gap leave of the 1500-pixel
  // width.
  const double titleRoom = kPlotWidth - subtitleWidth - kTitleGap;
  text(cr, kMarginLeft, 32, fitText(cr, data.title, 18, true, titleRoom), 18, kText, true);

  // Panels stack downward with 10-pixel gaps; the axis sits directly under the output panel. The
  // cycle row starts lower to leave room for its heading, drawn 12 pixels above it.
  const Box inputBox{kMarginLeft, 56, kPlotWidth, 170};
  const Box notesBox{kMarginLeft, 236, kPlotWidth, 150};
  const Box outputBox{kMarginLeft, 396, kPlotWidth, 250};
  const Box axisBox{kMarginLeft, 646, kPlotWidth, 30};
  const Box cycleBox{kMarginLeft, 740, kPlotWidth, 230};

  // Grid and shading are drawn first, so the envelope lies over them.
  panel(cr, inputBox, "Input");
  timeGrid(cr, inputBox, length);
  uncapturedStretches(cr, inputBox, data, length);
  envelope(cr, inputBox, data.input, data, kInputColour);
  for (const PlotLabel& label : data.inputLabels) {
    const double x =
        inputBox.x + static_cast<double>(label.sample) / data.sampleRate / length * inputBox.w;
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, label.text.c_str(), &extents);
    colour(cr, kPanel, 0.85);
    // A translucent backing sized to the text's advance plus 10 pixels keeps each label readable
    // over the waveform.
    cairo_rectangle(cr, x + 3, inputBox.y + 4, extents.x_advance + 10, 20);
    cairo_fill(cr);
    text(cr, x + 8, inputBox.y + 18, label.text, 12, kText);
  }
  panel(cr, notesBox, "Notes");
  timeGrid(cr, notesBox, length);
  pianoRoll(cr, notesBox, data);
  panel(cr, outputBox, "Output");
  timeGrid(cr, outputBox, length);
  envelope(cr, outputBox, data.output, data, kOutputColour);
  timeAxis(cr, axisBox, length);
  // Drawn last, so the cycle markers lie over the output waveform.
  cycleRow(cr, cycleBox, data, outputBox);

  // The image surface keeps its pixels after the drawing context is gone.
  cairo_destroy(cr);
  // Once fdopen succeeds the stream owns `fd` and fclose closes it; if fdopen fails, `fd` is
  // closed directly. Either way it ends up closed.
  std::FILE* file = ::fdopen(fd, "wb");
  cairo_status_t status = CAIRO_STATUS_WRITE_ERROR;
  if (file) {
    status = cairo_surface_write_to_png_stream(surface, writeToFile, file);
    // A failing fclose, where buffered bytes are written out, also counts, but an earlier cairo
    // error keeps its own message.
    if (std::fclose(file) != 0 && status == CAIRO_STATUS_SUCCESS) {
      status = CAIRO_STATUS_WRITE_ERROR;
    }
  } else {
    ::close(fd);
  }
  cairo_surface_destroy(surface);
  // Hand back the font caches, so leak checkers see a clean exit; the
  // program draws one picture.
  cairo_debug_reset_static_data();
  FcFini();
  // Throws only after the surface and caches are released, so a failed write leaks nothing from
  // here.
  if (status != CAIRO_STATUS_SUCCESS) {
    throw RenderError(kExitBadFile,
                      name + ": cannot write the picture: " + cairo_status_to_string(status));
  }
}

}  // namespace morvel
