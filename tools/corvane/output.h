// What corvane prints, and the status it exits with. Standard output carries only what a
// command was asked to print (the device list, the format, a header); status, the meter,
// progress and errors go to standard error, so that `corvane record - | sox - ...` works.
#ifndef CORVANE_TOOL_OUTPUT_H
#define CORVANE_TOOL_OUTPUT_H

#include <string>

// 0 success, 1 a failed operation (the library refused, a file could not be opened...), 2 a
// usage error found in the command line (main.cpp decides those, in one place).
enum ExitStatus : int { kSucceeded = 0, kFailed = 1, kUsageError = 2 };

#if defined(__GNUC__)
#define CORVANE_PRINTF(string, first) __attribute__((format(printf, string, first)))
#else
#define CORVANE_PRINTF(string, first)
#endif

// printf into UTF-8 text, written by host::Write to standard output or standard error.
void Print(const char* format, ...) CORVANE_PRINTF(1, 2);
void PrintError(const char* format, ...) CORVANE_PRINTF(1, 2);

// -q: no status, meter or progress.
void SetQuiet(bool quiet);
bool Quiet();

// A line of status on standard error, wrapped at spaces to 80 columns (fewer on a narrower
// terminal); nothing under -q.
void Status(const std::string& message);

// "corvane: message" on standard error, wrapped as Status; returns kFailed.
int Fail(const std::string& message);

// The columns messages on standard error wrap to.
std::size_t ErrorColumns();

#endif
