// The DLL's entry point. Everything the library needs lives in zero-initialised static storage,
// so loading does nothing; at process exit it runs the one routine the library registered
// (a file recording's final header), since no stop will come any more.
#include <windows.h>

#include "platform/platform.h"

namespace {
void (*volatile atProcessExit)() = nullptr;
}  // namespace

namespace platform {
void AtProcessExit(void (*routine)()) { atProcessExit = routine; }
// No process of Windows starts as a copy of another.
void AtForkChild(void (*)()) {}
}  // namespace platform

// A reserved pointer that is not null tells process exit from FreeLibrary. By then the system
// has ended every other thread, so nothing writes the session beside the routine.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr && atProcessExit != nullptr) atProcessExit();
  return TRUE;
}
