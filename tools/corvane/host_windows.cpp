// corvane's system side on Windows: COM enumeration of the capture endpoints, the console,
// shared reading of the file being recorded, and a message-only window.
#include <corvane.h>
#include <windows.h>
#include <mmdeviceapi.h>

#include <atomic>

#include "host.h"

namespace host {

namespace {

template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p_ != nullptr) p_->Release();
  }
  T** Put() { return &p_; }
  T* operator->() const { return p_; }
  T* Get() const { return p_; }

 private:
  T* p_ = nullptr;
};

std::string ToAnsi(const wchar_t* wide) {
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string text(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, -1, text.data(), bytes, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(bytes) - 1);
  return text;
}

std::atomic<bool> stopRequested{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  stopRequested = true;
  return TRUE;
}

}  // namespace

// The same enumeration as cvr_Open's, so that position n is index 3 + n even where the
// library's list left an endpoint out.
std::optional<std::vector<Endpoint>> CaptureEndpoints() {
  ComRef<IMMDeviceEnumerator> enumerator;
  ComRef<IMMDeviceCollection> collection;
  UINT count = 0;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                              __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(enumerator.Put()))) ||
      FAILED(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.Put())) ||
      FAILED(collection->GetCount(&count))) {
    return std::nullopt;
  }
  std::vector<Endpoint> endpoints;
  for (UINT position = 0; position < count; ++position) {
    wchar_t name[256];
    if (!GetDeviceName(collection.Get(), position, name, sizeof(name))) continue;
    endpoints.push_back({static_cast<std::int32_t>(3 + position), ToAnsi(name)});
  }
  return endpoints;
}

std::string FoldCase(const std::string& text) {
  std::string folded = text;
  if (!folded.empty()) CharLowerBuffA(folded.data(), static_cast<DWORD>(folded.size()));
  return folded;
}

bool OutputIsTerminal() {
  DWORD mode = 0;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  return GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, &mode);
}

void CatchInterrupt() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool StopRequested() { return stopRequested; }

namespace {

class WindowsGrowingFile final : public GrowingFile {
 public:
  explicit WindowsGrowingFile(HANDLE file) : file_(file) {}
  ~WindowsGrowingFile() override { CloseHandle(file_); }
  std::size_t Read(void* buffer, std::size_t bytes) override {
    DWORD done = 0;
    if (!ReadFile(file_, buffer, static_cast<DWORD>(bytes), &done, nullptr)) return 0;
    return done;
  }

 private:
  HANDLE file_;
};

constexpr UINT kPacketMessage = WM_APP + 1;

class MessageOnlyWindow final : public PacketWindow {
 public:
  explicit MessageOnlyWindow(HWND window) : window_(window) {
    SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~MessageOnlyWindow() override { DestroyWindow(window_); }
  void* Handle() const override { return window_; }
  std::uint32_t Message() const override { return kPacketMessage; }

  void Pump(int milliseconds, const std::function<void()>& onPacket) override {
    onPacket_ = &onPacket;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
    for (ULONGLONG now = GetTickCount64(); now < deadline; now = GetTickCount64()) {
      MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      MSG message;
      while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
      }
      if (StopRequested()) break;
    }
    onPacket_ = nullptr;
  }

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kPacketMessage) {
      auto* self = reinterpret_cast<MessageOnlyWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
      if (self != nullptr && self->onPacket_ != nullptr) (*self->onPacket_)();
      return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

 private:
  HWND window_;
  const std::function<void()>* onPacket_ = nullptr;
};

}  // namespace

// The library holds the file open for writing with read sharing only; a reader must share
// writing in turn, or its open fails.
std::unique_ptr<GrowingFile> OpenGrowingFile(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<WindowsGrowingFile>(file);
}

// Message-only: no desktop is needed (none exists under a headless Wine).
std::unique_ptr<PacketWindow> CreatePacketWindow() {
  static const char* const kClass = "CorvanePacketWindow";
  static const bool registered = [] {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = MessageOnlyWindow::Procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kClass;
    return RegisterClassA(&windowClass) != 0;
  }();
  if (!registered) return nullptr;
  const HWND window =
      CreateWindowExA(0, kClass, "corvane", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr), nullptr);
  if (window == nullptr) return nullptr;
  return std::make_unique<MessageOnlyWindow>(window);
}

}  // namespace host
