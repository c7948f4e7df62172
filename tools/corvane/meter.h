// The lines a recording shows as it goes: a meter rewritten in place on a terminal, or a
// progress line a second otherwise; each fits the columns it is given.
#ifndef CORVANE_TOOL_METER_H
#define CORVANE_TOOL_METER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "levels.h"

// The meter's line for a terminal `columns` wide: bars as wide as fit (fewer columns of bar,
// then none), always shorter than the terminal, so that it never wraps and never scrolls. Levels
// without a sample (nothing recorded in the interval) show as that, not as levels.
std::string MeterLine(double seconds, std::uint64_t bytes, const std::vector<ChannelLevel>& levels,
                      std::size_t columns);

// The lines of a progress report when the output is no terminal, each within 80 columns.
std::vector<std::string> ProgressLines(double seconds, std::uint64_t bytes, const std::vector<ChannelLevel>& levels);

// "ch1 peak -6.0 rms -9.0 dBFS, ch2 ...": the levels over a whole recording.
std::string LevelSummary(const std::vector<ChannelLevel>& levels);

#endif
