// Recording through the DLL against the fixture's endpoints, and what a recording must show:
// the tone at 440 Hz without a dropout, and a header that describes the data on disk.
#pragma once

#include <corvane.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <mmdeviceapi.h>
#include <functiondiscoverykeys_devpkey.h>
#include <winternl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "wine_test.h"

namespace capture {

using Bytes = std::vector<std::uint8_t>;

struct Format {
  int channels;
  int rate;
  int bits;
  int FrameBytes() const { return channels * (bits / 8); }
  int BytesPerSecond() const { return rate * FrameBytes(); }
};

// The fixture's sine, as played into its tone sink.
constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.5;
// Recorded after the first loud sample before a recording is judged.
constexpr double kToneSeconds = 0.6;

// Calls visit(position, name) for each active capture endpoint whose friendly name the system
// gives as text, in the collection's order, until visit returns false. COM must be initialised
// on the calling thread.
inline void ForEachNamedEndpoint(const std::function<bool(UINT, const wchar_t*)>& visit) {
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDeviceCollection* collection = nullptr;
  if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                                 __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator))) &&
      SUCCEEDED(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &collection))) {
    UINT count = 0;
    collection->GetCount(&count);
    bool more = true;
    for (UINT i = 0; i < count && more; ++i) {
      IMMDevice* device = nullptr;
      IPropertyStore* store = nullptr;
      if (SUCCEEDED(collection->Item(i, &device)) && SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store))) {
        PROPVARIANT value;
        PropVariantInit(&value);
        if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR) {
          more = visit(i, value.pwszVal);
        }
        PropVariantClear(&value);
      }
      if (store != nullptr) store->Release();
      if (device != nullptr) device->Release();
    }
  }
  if (collection != nullptr) collection->Release();
  if (enumerator != nullptr) enumerator->Release();
}

// The device index of the endpoint with this friendly name, -1 if there is none. COM must be
// initialised on the calling thread.
inline int EndpointIndex(const std::wstring& name) {
  int index = -1;
  ForEachNamedEndpoint([&](UINT position, const wchar_t* friendlyName) {
    if (name == friendlyName) index = 3 + static_cast<int>(position);
    return index < 0;
  });
  return index;
}

inline int ToneIndex() { return EndpointIndex(L"Monitor of Tone"); }

// Active capture endpoints whose friendly name the system gives as text: those the device list
// has a line for. COM must be initialised on the calling thread.
inline int EndpointsWithAName() {
  int named = 0;
  ForEachNamedEndpoint([&](UINT, const wchar_t*) {
    ++named;
    return true;
  });
  return named;
}

// The handles the process holds, by value, as the system lists them. Wine's
// GetProcessHandleCount succeeds with 0; the system's handle table is there on Windows and Wine
// alike.
inline std::vector<USHORT> OwnHandles() {
  struct Entry {
    ULONG process;
    BYTE type;
    BYTE flags;
    USHORT value;
    PVOID object;
    ULONG access;
  };
  struct Table {
    ULONG count;
    Entry entries[1];
  };
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status = NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(16), buffer.data(),
                                                     static_cast<ULONG>(buffer.size()), &needed);
    if (status == static_cast<NTSTATUS>(0xC0000004L)) {  // STATUS_INFO_LENGTH_MISMATCH
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return {};
    break;
  }
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  std::vector<USHORT> own;
  for (ULONG i = 0; i < table->count; ++i) {
    if (table->entries[i].process == GetCurrentProcessId()) own.push_back(table->entries[i].value);
  }
  std::sort(own.begin(), own.end());
  return own;
}

// The 44 bytes a canonical PCM header must hold, written out here rather than by the library.
inline Bytes ExpectedHeader(const Format& format, std::uint32_t dataBytes) {
  Bytes header;
  header.reserve(44);
  auto text = [&](const char* four) { header.insert(header.end(), four, four + 4); };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint32_t v) {
    header.push_back(static_cast<std::uint8_t>(v));
    header.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  text("RIFF");
  u32(dataBytes + 36);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);
  u16(static_cast<std::uint32_t>(format.channels));
  u32(static_cast<std::uint32_t>(format.rate));
  u32(static_cast<std::uint32_t>(format.BytesPerSecond()));
  u16(static_cast<std::uint32_t>(format.FrameBytes()));
  u16(static_cast<std::uint32_t>(format.bits));
  text("data");
  u32(dataBytes);
  return header;
}

// The whole file, read with the sharing a recording allows, so that it can be read meanwhile.
inline Bytes ReadShared(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  LARGE_INTEGER size = {};
  GetFileSizeEx(file, &size);
  Bytes bytes(static_cast<std::size_t>(size.QuadPart));
  DWORD done = 0;
  if (!bytes.empty()) ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  CloseHandle(file);
  bytes.resize(done);
  return bytes;
}

// First channel of PCM frames, in full-scale units.
inline std::vector<double> FirstChannel(const std::uint8_t* data, std::size_t bytes, const Format& format) {
  std::vector<double> samples;
  const auto frame = static_cast<std::size_t>(format.FrameBytes());
  for (std::size_t at = 0; at + frame <= bytes; at += frame) {
    if (format.bits == 8) {
      samples.push_back((data[at] - 128) / 128.0);
    } else {
      const auto value = static_cast<std::int16_t>(data[at] | (data[at + 1] << 8));
      samples.push_back(value / 32768.0);
    }
  }
  return samples;
}

// Where the tone begins: the first sample above half the tone's amplitude.
inline std::size_t FirstLoud(const std::vector<double>& samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > kToneAmplitude / 2) return i;
  }
  return samples.size();
}

inline double SecondsOfTone(const std::uint8_t* data, std::size_t bytes, const Format& format) {
  const std::vector<double> samples = FirstChannel(data, bytes, format);
  return static_cast<double>(samples.size() - FirstLoud(samples)) / format.rate;
}

// Empty when the samples hold the tone from their first loud sample on: 440 Hz, every period
// as long as a period of 440 Hz and as loud as the tone; otherwise what is wrong, and where.
inline std::string ToneFault(const std::vector<double>& samples, int rate) {
  const std::size_t start = FirstLoud(samples);
  if (start == samples.size()) return "no loud sample";
  // Rising zero crossings, placed between samples by linear interpolation.
  std::vector<double> crossings;
  for (std::size_t i = start + 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      crossings.push_back(static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]));
    }
  }
  const double period = rate / kToneHz;
  const double seconds = static_cast<double>(samples.size() - start) / rate;
  if (crossings.size() < 2 || seconds < kToneSeconds / 2) return "only " + std::to_string(seconds) + " s of tone";
  // The last period before the end may be cut by it; every other one is whole.
  const double tail = static_cast<double>(samples.size() - start) - (crossings.back() - start);
  if (tail > 1.5 * period + 2) return "a silent end after " + std::to_string(crossings.back() / rate) + " s";
  if (crossings.front() - start > 1.5 * period + 2) return "a gap after the first loud sample";
  for (std::size_t k = 1; k < crossings.size(); ++k) {
    const double length = crossings[k] - crossings[k - 1];
    double peak = 0;
    for (auto i = static_cast<std::size_t>(crossings[k - 1]); i < static_cast<std::size_t>(crossings[k]); ++i) {
      peak = std::fmax(peak, std::fabs(samples[i]));
    }
    // 8-bit samples and the lowest rates place a crossing within about a sample.
    if (std::fabs(length - period) > 0.15 * period + 1.0 || peak < 0.75 * kToneAmplitude) {
      return "a dropout at " + std::to_string(crossings[k - 1] / rate) + " s (period " + std::to_string(length) +
             " samples of " + std::to_string(period) + ", peak " + std::to_string(peak) + ")";
    }
  }
  const double hz = (crossings.size() - 1) * rate / (crossings.back() - crossings.front());
  if (std::fabs(hz - kToneHz) > 1.0) return "the tone at " + std::to_string(hz) + " Hz";
  return {};
}

// Waits for something the recording brings, such as data; false if it does not come at all.
inline bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 1500; ++i) {  // a generous bound: the first packet can take ~1 s
    if (condition()) return true;
    Sleep(10);
  }
  return condition();
}

// Opens the endpoint, records the tone into the file until it holds kToneSeconds of it, stops.
// Empty when every export did its part; otherwise which one did not.
inline std::string RecordToneToFile(int deviceIndex, const Format& format, const std::string& path) {
  if (const int opened = cvr_Open(deviceIndex, format.channels, format.rate, format.bits, 0); opened != 0) {
    return "cvr_Open gave " + std::to_string(opened);
  }
  if (const int started = cvr_FileRec(path.c_str()); started != 0) return "cvr_FileRec gave " + std::to_string(started);
  const bool heard = WaitFor([&] {
    const Bytes file = ReadShared(path);
    return file.size() > 44 && SecondsOfTone(file.data() + 44, file.size() - 44, format) >= kToneSeconds;
  });
  const int stopped = cvr_FileStop();
  if (stopped != 0) return "cvr_FileStop gave " + std::to_string(stopped);
  return heard ? "" : "the tone never came";
}

// Everything that the file must be: the exact header for the bytes that follow it, and the tone.
inline std::string WaveFault(const Bytes& file, const Format& format) {
  if (file.size() < 44) return "a file of " + std::to_string(file.size()) + " bytes";
  const auto data = static_cast<std::uint32_t>(file.size() - 44);
  if (Bytes(file.begin(), file.begin() + 44) != ExpectedHeader(format, data)) return "a header not for its data";
  if (data % format.FrameBytes() != 0) return "data of part frames";
  return ToneFault(FirstChannel(file.data() + 44, data, format), format.rate);
}

// A message-only window on the calling thread, and its message pump for a memory recording.
class MessageWindow {
 public:
  MessageWindow() {
    window_ = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  }
  MessageWindow(const MessageWindow&) = delete;
  ~MessageWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  HWND Get() const { return window_; }

 private:
  HWND window_ = nullptr;
};

struct MemoryRecording {
  Bytes data;
  int notifications = 0;
  int otherLParams = 0;
  int otherWParams = 0;  // not the size of a packet fetched before, zero-extended
  int failedFetches = 0;
  int fetchesAfterStop = -1;  // the result of cvr_GetMemData for a notification left after the stop
};

constexpr UINT kPacketMessage = WM_APP + 7;

// Opens the endpoint and records it in memory through a message-only window and its pump until
// kToneSeconds of tone have come; each notification fetches what is pending, packet by packet,
// into a buffer of one second of the format. With a stall, the host stops pumping that long once
// the tone has begun, as a busy window thread does. Empty when every export did its part.
inline std::string RecordToneToMemory(int deviceIndex, const Format& format, MemoryRecording* recording,
                                      DWORD stallMs = 0) {
  MessageWindow window;
  if (window.Get() == nullptr) return "no message-only window";
  if (const int opened = cvr_Open(deviceIndex, format.channels, format.rate, format.bits, 0); opened != 0) {
    return "cvr_Open gave " + std::to_string(opened);
  }
  cvr_SetWindowCallBack(window.Get(), kPacketMessage);
  // wParam is the size of a packet fetched before the post: the sizes the host has seen.
  std::vector<WPARAM> sizes{static_cast<WPARAM>(static_cast<std::uint32_t>(cvr_GetMemDataSize()))};
  if (const int started = cvr_MemRec(); started != 0) return "cvr_MemRec gave " + std::to_string(started);
  Bytes buffer(static_cast<std::size_t>(format.BytesPerSecond()));
  const ULONGLONG deadline = GetTickCount64() + 15000;
  const double seconds = kToneSeconds + stallMs / 1000.0;
  bool stalled = stallMs == 0;
  while (SecondsOfTone(recording->data.data(), recording->data.size(), format) < seconds &&
         GetTickCount64() < deadline) {
    if (!stalled && SecondsOfTone(recording->data.data(), recording->data.size(), format) > 0.1) {
      Sleep(stallMs);
      stalled = true;
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_POSTMESSAGE);
    MSG message;
    while (PeekMessageA(&message, window.Get(), kPacketMessage, kPacketMessage, PM_REMOVE)) {
      ++recording->notifications;
      if (message.lParam != 1) ++recording->otherLParams;
      if (std::find(sizes.begin(), sizes.end(), message.wParam) == sizes.end()) ++recording->otherWParams;
      // Notifications of packets close together come as one: fetch until nothing is pending.
      for (int fetched = 0; fetched < 256; ++fetched) {
        if (cvr_GetMemData(buffer.data()) != 0) {
          ++recording->failedFetches;
          break;
        }
        const int bytes = cvr_GetMemDataSize();
        sizes.push_back(static_cast<WPARAM>(static_cast<std::uint32_t>(bytes)));
        if (bytes > 0) recording->data.insert(recording->data.end(), buffer.begin(), buffer.begin() + bytes);
        cvr_MemComplete();
        if (bytes == 0) break;
      }
    }
  }
  const int stopped = cvr_MemStop();
  // Notifications posted before the stop may still be queued; a fetch for them is refused.
  MSG message;
  if (PeekMessageA(&message, window.Get(), kPacketMessage, kPacketMessage, PM_REMOVE)) {
    recording->fetchesAfterStop = cvr_GetMemData(buffer.data());
  }
  if (stopped != 0) return "cvr_MemStop gave " + std::to_string(stopped);
  return GetTickCount64() < deadline ? "" : "the tone never came";
}

// A recording judged by its content may lose a block now and then under Wine (a monitor source
// with a 30 ms buffer): one retry, and the first fault is reported.
inline std::string WithOneRetry(const std::function<std::string()>& attempt) {
  const std::string first = attempt();
  if (first.empty()) return first;
  std::fprintf(stderr, "retrying after: %s\n", first.c_str());
  return attempt();
}

}  // namespace capture
