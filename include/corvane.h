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

/* ---- WAV header ------------------------------------------------------------------------ */

/*
 * The library writes one WAV header layout, 44 bytes: "RIFF", dataSize + 36, "WAVE",
 * "fmt " with a 16-byte body (format tag 1, channels, sampleRate, byte rate, block align,
 * bitsPerSample), "data", dataSize; the samples follow directly.
 */
#define CVR_WAVE_HEADER_BYTES 44

/*
 * Fills header[0..43] for the given format; nothing beyond is touched. channels and
 * bitsPerSample count by their low 16 bits. Block align is bitsPerSample / 8 (rounded down)
 * times channels, the byte rate block align times sampleRate. No argument is checked.
 * Returns 0.
 */
CORVANE_API int32_t CORVANE_CALL cvr_CreateWaveHeader(void* header, int32_t channels, uint32_t sampleRate,
                                                      int32_t bitsPerSample, uint32_t dataSize) CORVANE_NOEXCEPT;

/* Returns 44, the size of the header that cvr_CreateWaveHeader writes. */
CORVANE_API int32_t CORVANE_CALL cvr_GetWaveHeaderSize(void) CORVANE_NOEXCEPT;

/* ---- PCM conversions ------------------------------------------------------------------- */

/*
 * PCM data: interleaved frames, little-endian; 16-bit samples signed, 8-bit samples unsigned
 * with 128 as the zero line. Byte counts are signed; a count of 0 or less converts nothing,
 * and a tail that is not a whole sample or frame is left unconverted. Source and destination
 * must not overlap, and the destination must hold the size given for each function.
 */

/* 8 to 16 bits: sample (u - 128) * 256 for each byte u. dst holds 2 * byteCount bytes. */
CORVANE_API int32_t CORVANE_CALL Wave8BitTo16Bit(const void* src, void* dst, int32_t byteCount) CORVANE_NOEXCEPT;

/* 16 to 8 bits: byte (s >> 8) + 128 for each sample s. dst holds byteCount / 2 bytes. */
CORVANE_API int32_t CORVANE_CALL Wave16BitTo8Bit(const void* src, void* dst, int32_t byteCount) CORVANE_NOEXCEPT;

/*
 * One channel to two: each sample is written twice. Samples of bits / 8 = 1 or 2 bytes are
 * converted; for any other width (bits below 8 included) nothing is written. dst holds
 * 2 * byteCount bytes.
 */
CORVANE_API int32_t CORVANE_CALL Wave1chTo2ch(const void* src, void* dst, int32_t byteCount,
                                              int32_t bits) CORVANE_NOEXCEPT;

/*
 * Two channels to one: the mean of each frame's two samples, rounded down for 8 bits and
 * truncated toward zero for 16 bits. Other widths write nothing. dst holds byteCount / 2 bytes.
 */
CORVANE_API int32_t CORVANE_CALL Wave2chTo1ch(const void* src, void* dst, int32_t byteCount,
                                              int32_t bits) CORVANE_NOEXCEPT;

/* dstRate / srcRate in double precision: times a byte count, truncated, it sizes the
 * destination of WaveConvHz. */
CORVANE_API double CORVANE_CALL GetWaveConvHzBufSize(int32_t srcRate, int32_t dstRate) CORVANE_NOEXCEPT;

/* Results of WaveConvHz. */
#define CVR_CONVHZ_OK 0
#define CVR_CONVHZ_SAME_RATE (-1) /* nothing written, *outBytes untouched */
#define CVR_CONVHZ_INVALID (-2)   /* a rate of 0 or below, bits below 8 or channels below 1:
                                     nothing written, *outBytes set to 0 */

/*
 * Rate conversion by picking whole frames (no interpolation): a position starts at 0 and is
 * advanced by srcRate / dstRate in double precision, one addition at a time; each step writes
 * the frame at or before the position while the next position is at most the last frame.
 * The last frame is never written. *outBytes receives the bytes written. dst holds
 * GetWaveConvHzBufSize(srcRate, dstRate) * byteCount bytes, truncated; over very long
 * sources the rounding of the running sum can pick a few frames more than that, see
 * ConvertWaveFormat, which sizes its buffers exactly.
 */
CORVANE_API int32_t CORVANE_CALL WaveConvHz(const void* src, void* dst, int32_t byteCount, int32_t channels,
                                            int32_t bits, int32_t srcRate, int32_t dstRate,
                                            int32_t* outBytes) CORVANE_NOEXCEPT;

/* ---- WAV file conversion --------------------------------------------------------------- */

/* Results of ConvertWaveFormat. */
#define CVR_CONVERT_OK 0
#define CVR_CONVERT_NO_SOURCE (-1)      /* the source could not be opened; no destination made */
#define CVR_CONVERT_NO_DESTINATION (-2) /* the destination could not be created (also when it is
                                           the source, which is open without write sharing) */
#define CVR_CONVERT_BAD_HEADER (-3)     /* header unreadable or short, or a format other than
                                           8/16-bit, 1/2-channel integer PCM at a positive rate,
                                           in the source or in the request */
#define CVR_CONVERT_NO_MEMORY (-4)      /* the working blocks could not be obtained, or the
                                           source's data or the result would exceed 2^31 - 1
                                           bytes */
#define CVR_CONVERT_SHORT_DATA (-5)     /* the source's data could not be read in full */
#define CVR_CONVERT_HEADER_WRITE (-6)   /* writing the new header failed */
#define CVR_CONVERT_DATA_WRITE (-7)     /* writing the converted data failed */

/*
 * Converts the WAV file srcPath into a new WAV file dstPath (replaced if it exists) with
 * dstChannels (1 or 2), dstRate (frames per second) and dstBits (8 or 16): first the sample
 * width, then the channel count, then the rate, with the functions above. Paths are in the
 * ANSI code page. The destination is a canonical 44-byte header and the converted data, the
 * same bytes as those functions applied in turn to the whole data.
 *
 * The source's format: a RIFF WAVE file whose "fmt " chunk is not the 16-byte one at offset
 * 12 or whose "data" chunk is not at 36 (a LIST chunk, an extensible format) is read by its
 * chunks; it must be integer PCM (tag 1, or 0xFFFE with the PCM sub-format). Any other file is
 * read at the fixed offsets of the 44-byte header, whatever its identifiers say.
 * A dataSize beyond the end of the file gives -5 before anything is allocated or written.
 *
 * Working memory: under 5 MiB whatever the file's size, obtained once per call. The data are
 * read, converted and written block by block, so a 32-bit host converts files of any size the
 * format allows. The header is written first and holds the final size, computed from the
 * source's header; a source or result above 2^31 - 1 bytes is refused with -4 before any data
 * is read. The rate stage holds exactly the frames picked (see WaveConvHz).
 *
 * What the destination holds after a failure: after -3, -4 and -5 the destination exists and
 * is empty; after a read that fails midway it is emptied again (should even that fail, the
 * result is still -5). After -6 it holds what the failed header write transferred; after -7
 * the header, the blocks written before, and what the failed write transferred. The source and
 * the destination are open with read sharing only. Returns a CVR_CONVERT_ code.
 */
CORVANE_API int32_t CORVANE_CALL ConvertWaveFormat(const char* srcPath, const char* dstPath, int32_t dstChannels,
                                                   int32_t dstRate, int32_t dstBits) CORVANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_H */
