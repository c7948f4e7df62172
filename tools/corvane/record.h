// corvane's capture commands: `format` and `record`.
#ifndef CORVANE_TOOL_RECORD_H
#define CORVANE_TOOL_RECORD_H

#include <cstdint>
#include <optional>
#include <string>

int ShowFormat(const std::string& device);

struct RecordRequest {
  std::string path;
  std::string device = "0";
  std::optional<double> seconds;  // of audio; none: until Ctrl+C
  // 0 stands for the library's default (2, 44100, 16).
  std::int32_t channels = 0;
  std::int32_t rate = 0;
  std::int32_t bits = 0;
  bool memory = false;
};

int Record(const RecordRequest& request);

#endif
