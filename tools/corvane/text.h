// Text within the columns of a terminal: wrapped at spaces, sizes for people.
#ifndef CORVANE_TOOL_TEXT_H
#define CORVANE_TOOL_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace text {

// Every line the tool prints fits this many columns, piped or not.
constexpr std::size_t kColumns = 80;

// Columns a UTF-8 string takes: one per character (the names the tool shows are not wide).
std::size_t Columns(const std::string& text);

// `text` (a path, mostly) as one word that wrapping never breaks, at its spaces or inside it:
// where it does not fit the line it goes on a line of its own, however wide. Only for text
// that Lines or Wrap lays out.
std::string Unbroken(const std::string& text);

// The words of each line of `text` in lines of at most `width` columns; a word wider than
// that is cut, unless it is Unbroken.
std::vector<std::string> Lines(const std::string& text, std::size_t width);

// The lines above, each ending in "\n".
std::string Wrap(const std::string& text, std::size_t width = kColumns);

std::string TrimEnd(std::string text);

// The first `width` columns of a UTF-8 string, never half a character.
std::string Cut(const std::string& text, std::size_t width);

// "512 B", "1.7 KiB", "1.7 MiB", "2.0 GiB".
std::string HumanBytes(std::uint64_t bytes);

}  // namespace text

#endif
