// The DLL's entry point does no work for any reason and always reports success: everything
// the library needs lives in zero-initialised static storage.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
