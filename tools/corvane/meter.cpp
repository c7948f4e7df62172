#include "meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text.h"

namespace {

// "-6.0", "-inf", right-aligned in `width`.
std::string Db(double dbfs, int width) {
  char text[16];
  if (std::isinf(dbfs)) {
    std::snprintf(text, sizeof(text), "%*s", width, "-inf");
  } else {
    std::snprintf(text, sizeof(text), "%*.1f", width, dbfs);
  }
  return text;
}

std::string Head(double seconds, std::uint64_t bytes) {
  char head[64];
  std::snprintf(head, sizeof(head), "%6.1f s %9s", seconds, text::HumanBytes(bytes).c_str());
  return head;
}

// From -60 to 0 dBFS: '#' up to the RMS level, '=' on to the peak.
std::string Bar(const ChannelLevel& level, int width) {
  auto position = [width](double dbfs) {
    return std::isinf(dbfs) ? 0 : std::clamp(static_cast<int>(std::lround((dbfs + 60) / 60 * width)), 0, width);
  };
  const int rms = position(level.RmsDbfs());
  const int peak = std::max(position(level.PeakDbfs()), rms);
  return "[" + std::string(rms, '#') + std::string(peak - rms, '=') + std::string(width - peak, ' ') + "]";
}

// An interval without a sample: the file or the device has stopped. Levels of -inf would read as
// silence recorded.
bool NothingNew(const std::vector<ChannelLevel>& levels) {
  return std::all_of(levels.begin(), levels.end(), [](const ChannelLevel& level) { return level.samples == 0; });
}

constexpr const char* kNothingNew = "  nothing new recorded";

std::string Numbers(const ChannelLevel& level) {
  return "peak " + Db(level.PeakDbfs(), 5) + " rms " + Db(level.RmsDbfs(), 5);
}

// "-6.0/-9.0": the numbers alone, peak first, for a narrow terminal.
std::string ShortNumbers(const ChannelLevel& level) { return Db(level.PeakDbfs(), 5) + "/" + Db(level.RmsDbfs(), 5); }

// A bar narrower than this tells less than the numbers beside it: it goes first.
constexpr int kLeastBar = 10;
// One column for each dB of the bar's 60.
constexpr int kWidestBar = 60;

// How the meter's line is laid out: what it shows of the head, of each channel's bar and of its
// numbers.
struct Layout {
  bool size;
  bool bar;
  bool labels;  // "peak -6.0 rms -9.0", or "-6.0/-9.0"
};

std::string Compose(const Layout& layout, const std::string& head, const std::vector<ChannelLevel>& levels, int bar) {
  std::string line = layout.size ? head : head.substr(0, 8);
  const bool numbered = levels.size() > 2;
  for (std::size_t channel = 0; channel < levels.size(); ++channel) {
    line += "  ";
    if (numbered) line += "ch" + std::to_string(channel + 1) + " ";
    if (layout.bar) line += Bar(levels[channel], bar) + " ";
    line += layout.labels ? Numbers(levels[channel]) : ShortNumbers(levels[channel]);
  }
  return line;
}

}  // namespace

std::string MeterLine(double seconds, std::uint64_t bytes, const std::vector<ChannelLevel>& levels,
                      std::size_t columns) {
  // One column short of the terminal: a line that fills it would wrap on some terminals.
  const std::size_t room = columns > 1 ? columns - 1 : 0;
  const std::string head = Head(seconds, bytes);
  if (bytes == 0) return text::Cut(head + "  waiting for the first packet", room);
  if (NothingNew(levels)) return text::Cut(head + kNothingNew, room);
  // Richest first: the size goes before the bar narrows below its least width, the bar before
  // the numbers lose their labels. Bars for one or two channels only.
  const Layout layouts[] = {
      {true, true, true}, {false, true, true}, {true, false, true}, {false, false, true}, {false, false, false}};
  for (const Layout& layout : layouts) {
    if (layout.bar && levels.size() > 2) continue;
    const std::size_t fixed = text::Columns(Compose(layout, head, levels, 0));
    if (fixed > room) continue;
    if (!layout.bar) return Compose(layout, head, levels, 0);
    const int bar = std::min<int>(kWidestBar, static_cast<int>((room - fixed) / levels.size()));
    if (bar >= kLeastBar) return Compose(layout, head, levels, bar);
  }
  return text::Cut(Compose({false, false, false}, head, levels, 0), room);
}

std::vector<std::string> ProgressLines(double seconds, std::uint64_t bytes, const std::vector<ChannelLevel>& levels) {
  const std::string head = Head(seconds, bytes);
  if (bytes == 0) return {head + "  waiting for the first packet"};
  if (NothingNew(levels)) return {head + kNothingNew};
  std::vector<std::string> lines = {head};
  for (std::size_t channel = 0; channel < levels.size(); ++channel) {
    const std::string part = "  ch" + std::to_string(channel + 1) + " " + Numbers(levels[channel]) + " dBFS";
    if (text::Columns(lines.back() + part) > text::kColumns) lines.push_back(std::string(head.size(), ' '));
    lines.back() += part;
  }
  return lines;
}

std::string LevelSummary(const std::vector<ChannelLevel>& levels) {
  std::string summary;
  for (std::size_t channel = 0; channel < levels.size(); ++channel) {
    if (channel > 0) summary += ", ";
    summary += "ch" + std::to_string(channel + 1) + " peak " + Db(levels[channel].PeakDbfs(), 0) + " rms " +
               Db(levels[channel].RmsDbfs(), 0) + " dBFS";
  }
  return summary;
}
