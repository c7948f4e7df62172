#include "text.h"

#include <cstdio>
#include <sstream>

namespace text {

namespace {

bool Continues(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Unbroken text: a mark before it, and its spaces as a character that splits no word. Both are
// control characters that no path or name the tool shows holds.
constexpr char kUnbrokenMark = '\x1e';
constexpr char kUnbrokenSpace = '\x1f';

// A laid-out line as it is shown.
std::string Shown(const std::string& line) {
  std::string shown;
  for (const char byte : line) {
    if (byte != kUnbrokenMark) shown += byte == kUnbrokenSpace ? ' ' : byte;
  }
  return shown;
}

}  // namespace

std::size_t Columns(const std::string& text) {
  std::size_t columns = 0;
  for (const char byte : text) columns += Continues(byte) || byte == kUnbrokenMark ? 0 : 1;
  return columns;
}

std::string Cut(const std::string& text, std::size_t width) {
  std::size_t columns = 0, end = 0;
  for (; end < text.size(); ++end) {
    if (Continues(text[end])) continue;
    if (columns == width) break;
    ++columns;
  }
  return text.substr(0, end);
}

std::string Unbroken(const std::string& text) {
  std::string marked(1, kUnbrokenMark);
  for (const char byte : text) marked += byte == ' ' ? kUnbrokenSpace : byte;
  return marked;
}

std::vector<std::string> Lines(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::istringstream paragraphs(text);
  for (std::string paragraph; std::getline(paragraphs, paragraph);) {
    std::istringstream words(paragraph);
    std::string line;
    for (std::string word; words >> word;) {
      if (!line.empty() && Columns(line) + 1 + Columns(word) > width) {
        lines.push_back(Shown(line));
        line.clear();
      }
      if (!line.empty()) line += " ";
      line += word;
      while (Columns(line) > width && word.find(kUnbrokenMark) == std::string::npos) {
        const std::string head = Cut(line, width);
        lines.push_back(Shown(head));
        line.erase(0, head.size());
      }
    }
    lines.push_back(Shown(line));
  }
  return lines;
}

std::string Wrap(const std::string& text, std::size_t width) {
  std::string wrapped;
  for (const std::string& line : Lines(text, width)) wrapped += line + "\n";
  return wrapped;
}

std::string TrimEnd(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string HumanBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1023.95 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace text
