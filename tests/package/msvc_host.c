/*
 * A host built for the MSVC ABI (clang for *-pc-windows-msvc, linked by lld-link) against
 * Corvane.lib alone. It has no C runtime, so it reports through its exit code: 0, or the
 * number of the first check that failed. On x86 a wrong __stdcall decoration in the import
 * library would not link, and a wrong argument size would unbalance the stack.
 */
#include "corvane.h"

static uint32_t U32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The C runtime would define it; the compiler refers to it from code that uses doubles. */
int _fltused = 0;

int __stdcall HostMain(void) {
  unsigned char header[CVR_WAVE_HEADER_BYTES + 1];
  const unsigned char wide[4] = {0x00, 0x80, 0xFF, 0x7F}; /* -32768, 32767 */
  unsigned char narrow[2] = {0, 0};
  int32_t outBytes = -7;

  header[CVR_WAVE_HEADER_BYTES] = 0x5A;
  if (cvr_GetWaveHeaderSize() != CVR_WAVE_HEADER_BYTES) return 1;
  if (cvr_CreateWaveHeader(header, 2, 44100, 16, 1000) != 0) return 2;
  if (U32(header) != 0x46464952u || U32(header + 4) != 1036 || U32(header + 24) != 44100 ||
      U32(header + 28) != 176400 || U32(header + 40) != 1000 || header[CVR_WAVE_HEADER_BYTES] != 0x5A)
    return 3;
  if (GetWaveConvHzBufSize(8000, 48000) != 6.0) return 4; /* a double in the FPU or XMM0 */
  if (Wave16BitTo8Bit(wide, narrow, 4) != 0 || narrow[0] != 0 || narrow[1] != 255) return 5;
  if (WaveConvHz(wide, narrow, 4, 1, 16, 44100, 44100, &outBytes) != CVR_CONVHZ_SAME_RATE || outBytes != -7)
    return 6;
  if (cvr_FileStop() != CVR_STOP_NOT_RECORDING || cvr_GetMemDataSize() != 0) return 7;
  return 0;
}
