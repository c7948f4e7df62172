/*
 * Corvane: audio capture from Windows capture endpoints, and PCM WAV utilities.
 *
 * Usable from C and C++ without <windows.h>. Window and endpoint-collection handles are
 * passed as void*. Every function is safe to call from any host: none raises an exception,
 * shows a message or writes a log; results come back as return values and caller buffers.
 *
 * Calling order for capture: cvr_Init on the thread that makes the session calls, then
 * cvr_GetDeviceList to choose a device index. Negative results name the step that failed;
 * each function numbers its own codes, so the same number means different things in
 * different functions.
 */
#ifndef CORVANE_H
#define CORVANE_H

#include <stdint.h>

#if defined(_WIN32)
/* __stdcall on x86, as Win32 itself and C# P/Invoke expect; x64 has one convention. */
#define CORVANE_CALL __stdcall
#define CORVANE_API
typedef wchar_t cvr_wchar;
#else
#define CORVANE_CALL
#if defined(CORVANE_BUILDING)
#define CORVANE_API __attribute__((visibility("default")))
#else
#define CORVANE_API
#endif
typedef uint16_t cvr_wchar; /* UTF-16 code unit, as on Windows */
#endif

#ifdef __cplusplus
#define CORVANE_NOEXCEPT noexcept
extern "C" {
#else
#define CORVANE_NOEXCEPT
#endif

/* ---- Library frame --------------------------------------------------------------------- */

/* Results of cvr_Init. */
#define CVR_INIT_OK 0
#define CVR_INIT_COM_FAILED (-1) /* COM refused, e.g. the thread is in a single-threaded apartment */

/*
 * Prepares the calling thread for the capture and device-list functions: sets the locale of
 * the library's own C runtime to the user's OEM code page (".OCP") and initialises COM in the
 * multithreaded apartment. Returns 0 (also when called again on the same thread) or -1.
 */
CORVANE_API int32_t CORVANE_CALL cvr_Init(void) CORVANE_NOEXCEPT;

/* ---- Device list ----------------------------------------------------------------------- */

/* Failure results of cvr_GetDeviceList; on any of them the buffer is not written. */
#define CVR_LIST_NO_ENUMERATOR (-1)   /* enumerator not created (e.g. COM not initialised) */
#define CVR_LIST_NOT_ENUMERATED (-2)  /* the active capture endpoints could not be enumerated */
#define CVR_LIST_NO_COUNT (-3)        /* their number could not be obtained */

/* Bytes of the longest list for a number of active capture endpoints. */
#define CVR_DEVICE_LIST_BYTES(endpoints) (83 + 257 * (endpoints))

/*
 * Writes the list of capture endpoints into listBuffer as ANSI text (the system code page):
 *   "Default Console Device\r\n"          device index 0
 *   "Default Communications Device\r\n"   device index 1
 *   "Default Multimedia Device\r\n"       device index 2
 * then one "name\r\n" line per active capture endpoint in the system's order (index 3 + n for
 * the n-th endpoint), and a NUL. An endpoint without a readable name gets no line, and the
 * lines after it are not renumbered. A name without a text value reads "Unknown". A name is
 * at most 255 bytes: a longer ANSI form is cut at a character boundary.
 * listBuffer must hold CVR_DEVICE_LIST_BYTES(number of active capture endpoints) bytes.
 * Returns the number of lines (at least 3), or a CVR_LIST_ code.
 */
CORVANE_API int32_t CORVANE_CALL cvr_GetDeviceList(char* listBuffer) CORVANE_NOEXCEPT;

/*
 * Reads the friendly name of endpoint `index` of an endpoint collection (an
 * IMMDeviceCollection* on Windows, owned by the caller and neither kept nor released) into
 * nameBuffer, a wide-character buffer of nameBufferBytes bytes. An endpoint whose name
 * property holds no text is named "Unknown".
 * Returns 1 when the whole name and its NUL were written; 0 when the endpoint or its name
 * could not be read, when the buffer holds fewer than one character (nothing is written), or
 * when the name was cut to fit (the buffer then holds the cut, terminated name).
 */
CORVANE_API unsigned char CORVANE_CALL GetDeviceName(void* collection, uint32_t index,
                                                     cvr_wchar* nameBuffer,
                                                     uint32_t nameBufferBytes) CORVANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_H */
