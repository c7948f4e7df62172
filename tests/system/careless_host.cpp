// A host that leaves a recording running, each mode in a process of its own, so that its end is
// the library's to survive: it frees the DLL during a recording and goes on, or it returns from
// main without stopping. The system tests run it and judge its exit status and the file it leaves.
//
//   careless_host free-library file TONE PATH   FreeLibrary during a file recording, on to 1.1 s
//   careless_host free-library memory TONE      the same during a memory recording
//   careless_host exit-recording TONE PATH      returns from main once PATH holds half a second
//
// TONE is the device index of the fixture's tone monitor. The DLL is loaded by LoadLibrary, not
// linked, so that FreeLibrary gives back the only reference the host holds.
#include <corvane.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The exit status: 0 when the host got through; otherwise the step that went wrong (also
// printed). A crash gives the exception's code instead.
enum class HostStatus {
  kOk = 0,
  kUsage = 2,
  kNoLibrary,
  kInitFailed,
  kOpenFailed,
  kRecFailed,
  kNoWindow,
  kNoData,
  kFreeFailed,
  kUnloaded,
  kRecordingEnded,
};

struct Library {
  HMODULE module = nullptr;
  decltype(&cvr_Init) init = nullptr;
  decltype(&cvr_Open) open = nullptr;
  decltype(&cvr_FileRec) fileRec = nullptr;
  decltype(&cvr_SetWindowCallBack) setWindowCallBack = nullptr;
  decltype(&cvr_MemRec) memRec = nullptr;
};

template <class Function>
bool Resolve(HMODULE module, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return *function != nullptr;
}

bool Load(Library* library) {
  library->module = LoadLibraryA("Corvane.dll");
  return library->module != nullptr && Resolve(library->module, "cvr_Init", &library->init) &&
         Resolve(library->module, "cvr_Open", &library->open) &&
         Resolve(library->module, "cvr_FileRec", &library->fileRec) &&
         Resolve(library->module, "cvr_SetWindowCallBack", &library->setWindowCallBack) &&
         Resolve(library->module, "cvr_MemRec", &library->memRec);
}

HostStatus Fail(HostStatus status, const char* what, int result) {
  std::fprintf(stderr, "careless_host: %s (%d)\n", what, result);
  return status;
}

long long FileSize(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return -1;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Waits for the file to pass a size: the first packet can take a second under Wine.
bool WaitForSize(const char* path, long long bytes) {
  for (int i = 0; i < 1500; ++i) {
    if (FileSize(path) > bytes) return true;
    Sleep(10);
  }
  return false;
}

constexpr int kChannels = 2;
constexpr int kRate = 44100;
constexpr int kBits = 16;
constexpr long long kBytesPerSecond = kChannels * kRate * (kBits / 8);

HostStatus OpenTone(const Library& library, int tone) {
  if (const int result = library.init(); result != 0) return Fail(HostStatus::kInitFailed, "cvr_Init", result);
  if (const int result = library.open(tone, kChannels, kRate, kBits, 0); result != 0) {
    return Fail(HostStatus::kOpenFailed, "cvr_Open", result);
  }
  return HostStatus::kOk;
}

// Frees the only reference the host holds.
HostStatus FreeTheLibrary(Library* library) {
  if (!FreeLibrary(library->module)) return Fail(HostStatus::kFreeFailed, "FreeLibrary", 0);
  library->module = nullptr;
  return HostStatus::kOk;
}

// After a second without the host's reference: the running capture thread keeps the DLL mapped.
HostStatus StillLoaded() {
  if (GetModuleHandleA("Corvane.dll") == nullptr) return Fail(HostStatus::kUnloaded, "the DLL was unloaded", 0);
  return HostStatus::kOk;
}

HostStatus FreeDuringFileRecording(int tone, const char* path) {
  Library library;
  if (!Load(&library)) return Fail(HostStatus::kNoLibrary, "Corvane.dll or its exports", 0);
  if (const HostStatus opened = OpenTone(library, tone); opened != HostStatus::kOk) return opened;
  if (const int result = library.fileRec(path); result != 0) return Fail(HostStatus::kRecFailed, "cvr_FileRec", result);
  if (!WaitForSize(path, 44 + kBytesPerSecond / 20)) return Fail(HostStatus::kNoData, "no data came", 0);
  if (const HostStatus freed = FreeTheLibrary(&library); freed != HostStatus::kOk) return freed;
  // The recording goes on in the library's code until the file holds more than a second. Waiting
  // for the audio, not for a second of wall time: under load Wine delivers it late.
  if (!WaitForSize(path, 44 + kBytesPerSecond + kBytesPerSecond / 10)) {
    return Fail(HostStatus::kRecordingEnded, "the file stopped growing", 0);
  }
  return StillLoaded();
}

// Counts the packet notifications that come to the window within the time, until there are enough.
int PumpNotifications(HWND window, UINT message, DWORD milliseconds, int enough) {
  int notifications = 0;
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  while (GetTickCount64() < deadline && notifications < enough) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_POSTMESSAGE);
    MSG posted;
    while (PeekMessageA(&posted, window, message, message, PM_REMOVE)) ++notifications;
  }
  return notifications;
}

HostStatus FreeDuringMemoryRecording(int tone) {
  constexpr UINT kMessage = WM_APP + 7;
  HWND window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (window == nullptr) return Fail(HostStatus::kNoWindow, "no message-only window", 0);
  Library library;
  if (!Load(&library)) return Fail(HostStatus::kNoLibrary, "Corvane.dll or its exports", 0);
  if (const HostStatus opened = OpenTone(library, tone); opened != HostStatus::kOk) return opened;
  library.setWindowCallBack(window, kMessage);
  if (const int result = library.memRec(); result != 0) return Fail(HostStatus::kRecFailed, "cvr_MemRec", result);
  if (PumpNotifications(window, kMessage, 15000, 1) == 0) return Fail(HostStatus::kNoData, "no notification came", 0);
  if (const HostStatus freed = FreeTheLibrary(&library); freed != HostStatus::kOk) return freed;
  // The capture thread goes on announcing packets from the library's code.
  if (PumpNotifications(window, kMessage, 15000, 10) < 10) {
    return Fail(HostStatus::kRecordingEnded, "the notifications stopped", 0);
  }
  return StillLoaded();
}

// The host ends as a script does that forgets the stop: main returns, the runtime exits the
// process with the capture thread still writing.
HostStatus ExitWhileRecording(int tone, const char* path) {
  Library library;
  if (!Load(&library)) return Fail(HostStatus::kNoLibrary, "Corvane.dll or its exports", 0);
  if (const HostStatus opened = OpenTone(library, tone); opened != HostStatus::kOk) return opened;
  if (const int result = library.fileRec(path); result != 0) return Fail(HostStatus::kRecFailed, "cvr_FileRec", result);
  if (!WaitForSize(path, 44 + kBytesPerSecond / 2)) return Fail(HostStatus::kNoData, "no data came", 0);
  return HostStatus::kOk;
}

HostStatus Run(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "free-library") == 0 && std::strcmp(argv[2], "file") == 0) {
    return FreeDuringFileRecording(std::atoi(argv[3]), argv[4]);
  }
  if (argc == 4 && std::strcmp(argv[1], "free-library") == 0 && std::strcmp(argv[2], "memory") == 0) {
    return FreeDuringMemoryRecording(std::atoi(argv[3]));
  }
  if (argc == 4 && std::strcmp(argv[1], "exit-recording") == 0) return ExitWhileRecording(std::atoi(argv[2]), argv[3]);
  std::fprintf(stderr, "usage: careless_host free-library file|memory TONE [PATH] | exit-recording TONE PATH\n");
  return HostStatus::kUsage;
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(Run(argc, argv)); }
