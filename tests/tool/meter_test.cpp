// The lines a recording shows, for every terminal width and channel count: the meter never
// reaches the terminal's last column (a line that fills it wraps, and each redraw would scroll),
// it keeps its labelled numbers as long as they fit, and piped progress stays within 80 columns.
#include <gtest/gtest.h>

#include <cmath>

#include "meter.h"
#include "text.h"

namespace {

std::vector<ChannelLevel> Levels(std::size_t channels) {
  std::vector<ChannelLevel> levels(channels);
  for (std::size_t i = 0; i < channels; ++i) {
    levels[i].peak = 0.5;                 // -6.0 dBFS
    levels[i].sumSquares = 0.125 * 1000;  // rms -9.0 dBFS
    levels[i].samples = 1000;
  }
  if (channels > 1) levels[1] = ChannelLevel{0, 0, 1000};  // digital silence: -inf for both
  return levels;
}

TEST(Meter, FitsEveryTerminalWidth) {
  for (std::size_t channels = 1; channels <= 8; ++channels) {
    for (std::size_t columns = 1; columns <= 200; ++columns) {
      for (const std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{1800000}, std::uint64_t{4000000000}}) {
        const std::string line = MeterLine(3599.9, bytes, Levels(channels), columns);
        ASSERT_LT(text::Columns(line), columns) << channels << " channel(s), " << columns << " columns";
      }
    }
  }
}

TEST(Meter, NarrowsItsBarsBeforeDroppingThem) {
  const std::vector<ChannelLevel> stereo = Levels(2);
  const std::string wide = MeterLine(1, 1800000, stereo, 120);
  EXPECT_NE(wide.find("1.7 MiB"), std::string::npos) << wide;
  EXPECT_NE(wide.find("[#####"), std::string::npos) << wide;
  EXPECT_NE(wide.find("peak  -6.0 rms  -9.0"), std::string::npos) << wide;
  EXPECT_NE(wide.find("peak  -inf rms  -inf"), std::string::npos) << wide;
  // At 80 columns both channels keep a bar, narrower; at 60 the bars go and the numbers stay.
  const std::string standard = MeterLine(1, 1800000, stereo, 80);
  EXPECT_EQ(std::count(standard.begin(), standard.end(), '['), 2) << standard;
  EXPECT_LT(standard.size(), wide.size());
  const std::string narrow = MeterLine(1, 1800000, stereo, 60);
  EXPECT_EQ(narrow.find('['), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("peak  -6.0 rms  -9.0  peak  -inf rms  -inf"), std::string::npos) << narrow;
}

std::vector<int> BarWidths(const std::string& line) {
  std::vector<int> widths;
  for (std::size_t open = line.find('['); open != std::string::npos; open = line.find('[', open + 1)) {
    widths.push_back(static_cast<int>(line.find(']', open) - open - 1));
  }
  return widths;
}

// From 40 columns on every channel's levels show as numbers; from 80 on, one or two channels
// get bars of ten columns or more, wider with the terminal.
TEST(Meter, ReadableFromFortyColumns) {
  for (std::size_t channels = 1; channels <= 2; ++channels) {
    for (std::size_t columns = 40; columns <= 200; ++columns) {
      const std::string line = MeterLine(3599.9, 4000000000, Levels(channels), columns);
      const std::string where =
          std::to_string(channels) + " channel(s), " + std::to_string(columns) + " columns: " + line;
      EXPECT_NE(line.find("-6.0"), std::string::npos) << where;
      EXPECT_NE(line.find("-9.0"), std::string::npos) << where;
      if (channels == 2) {
        EXPECT_NE(line.find("-inf"), std::string::npos) << where;
      }
      const std::vector<int> bars = BarWidths(line);
      if (columns >= 80) {
        ASSERT_EQ(bars.size(), channels) << where;
      }
      for (const int bar : bars) EXPECT_GE(bar, 10) << where;
    }
  }
  EXPECT_GT(BarWidths(MeterLine(1, 1800000, Levels(2), 132))[0], BarWidths(MeterLine(1, 1800000, Levels(2), 80))[0]);
}

// An interval in which nothing reached the file (a full disk, a device gone) shows no levels:
// -inf would read as silence recorded.
TEST(Meter, AnIntervalWithoutAudioShowsNoLevels) {
  for (std::size_t channels = 1; channels <= 3; ++channels) {
    const std::vector<ChannelLevel> none(channels);
    std::vector<std::string> lines = ProgressLines(4.2, 1800000, none);
    for (const std::size_t columns : {20, 60, 80, 200}) lines.push_back(MeterLine(4.2, 1800000, none, columns));
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("peak"), std::string::npos) << line;
      EXPECT_EQ(line.find("inf"), std::string::npos) << line;
    }
    EXPECT_NE(lines[0].find("1.7 MiB  nothing new recorded"), std::string::npos) << lines[0];
    EXPECT_NE(lines.back().find("1.7 MiB  nothing new recorded"), std::string::npos) << lines.back();
  }
}

TEST(Meter, PipedProgressKeepsEightyColumnsAndEveryChannel) {
  for (std::size_t channels = 1; channels <= 8; ++channels) {
    const std::vector<std::string> lines = ProgressLines(3599.9, 4000000000, Levels(channels));
    std::string all;
    for (const std::string& line : lines) {
      EXPECT_LE(text::Columns(line), text::kColumns) << line;
      all += line;
    }
    EXPECT_NE(all.find("ch" + std::to_string(channels) + " peak"), std::string::npos) << all;
  }
}

TEST(Meter, SizesForPeople) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},     {1024, "1.0 KiB"},
               {1782580, "1.7 MiB"}, {1048575, "1.0 MiB"}, {4294967295u, "4.0 GiB"}};
  for (const auto& c : cases) EXPECT_EQ(text::HumanBytes(c.bytes), c.text) << c.bytes;
}

// The device list puts a long endpoint name on lines of its own below the index: each fits, and
// no character is lost or split.
TEST(Text, ALongNameGoesOnWholeLinesOfTheWidth) {
  std::string spaced;
  for (int i = 0; i < 40; ++i) spaced += "Mikrof\xc3\xb6n ";
  spaced.pop_back();
  const std::string unbroken(255, 'x');
  for (const std::string& name : {spaced, unbroken}) {
    const std::vector<std::string> lines = text::Lines(name, 75);
    ASSERT_GT(lines.size(), 1u);
    std::string joined;
    for (const std::string& line : lines) {
      EXPECT_LE(text::Columns(line), 75u) << line;
      joined += (joined.empty() || name == unbroken ? "" : " ") + line;
    }
    EXPECT_EQ(joined, name);
  }
}

// A path is never broken, at its spaces or inside it: where it does not fit, it goes on a line
// of its own, however long.
TEST(Text, APathStaysWhole) {
  const std::string longPath = "/work/" + std::string(150, 'd') + "/Ordner \xc3\xbc/piped-read.wav";
  const struct {
    std::string path;
    std::size_t width;
  } cases[] = {{longPath, 80}, {longPath, 40}, {"take two.wav", 20}};
  for (const auto& c : cases) {
    const std::string message = "corvane: cannot create " + text::Unbroken(c.path) + ": No such file or directory";
    const std::vector<std::string> lines = text::Lines(message, c.width);
    int whole = 0;
    std::string joined;
    for (const std::string& line : lines) {
      if (line.find(c.path) != std::string::npos) ++whole;
      if (line.find(c.path) == std::string::npos) {
        EXPECT_LE(text::Columns(line), c.width) << line;
      }
      joined += (joined.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(whole, 1) << c.path << " at " << c.width;
    EXPECT_EQ(joined, "corvane: cannot create " + c.path + ": No such file or directory");
  }
}

}  // namespace
