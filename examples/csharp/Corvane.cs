// P/Invoke declarations of every export of Corvane.dll, typed as corvane.h declares them, and
// the result codes a host tests for. Compile this file into the host's own assembly: a managed
// assembly named Corvane.dll would shadow the native one.
//
// Under Mono on Linux, "Corvane" is mapped to the native build's libcorvane.so by a dllmap in
// the host's .exe.config (see Example.exe.config), so these declarations stay the Windows ones.
using System;
using System.Runtime.InteropServices;
using System.Text;

/// <summary>
/// The 22 exports of Corvane.dll. Every one is __stdcall on x86 with an undecorated name, hence
/// CallingConvention.StdCall and ExactSpelling (no probing for an "A" or "W" variant). Strings
/// are ANSI: the marshaller converts them with the system code page, so a path with a character
/// outside that code page reaches the library as '?' and names another file.
/// </summary>
public static class CorvaneNative
{
    const string Dll = "Corvane";

    // ---- Library frame ----------------------------------------------------------------------

    public const int CVR_OK = 0;
    public const int CVR_INIT_OK = 0;
    public const int CVR_INIT_COM_FAILED = -1;

    /// <summary>
    /// COM for the calling thread, in the multithreaded apartment. Returns -1 on a thread that
    /// is already in a single-threaded apartment: the main thread of a WinForms or WPF program
    /// ([STAThread]). That is no failure; every other export works on that thread. Call it on the
    /// thread that makes the session calls; it is never undone, so a thread that calls it first
    /// can no longer become an STA thread.
    /// </summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_Init();

    // ---- Opening an endpoint ----------------------------------------------------------------

    public const int CVR_OPEN_NO_ENUMERATOR = -1;
    public const int CVR_OPEN_NOT_ENUMERATED = -2;
    public const int CVR_OPEN_NO_ENDPOINT = -3;
    public const int CVR_OPEN_NO_DEFAULT = -4;
    public const int CVR_OPEN_NO_STOP_EVENT = -5;
    public const int CVR_OPEN_NO_PACKET_EVENT = -6;
    public const int CVR_OPEN_NO_AUDIO_CLIENT = -7;
    public const int CVR_OPEN_NO_DEVICE_PERIOD = -8;
    public const int CVR_OPEN_FORMAT_REFUSED = -9;
    public const int CVR_OPEN_NO_BUFFER_SIZE = -10;
    public const int CVR_OPEN_EVENT_REFUSED = -11;
    public const int CVR_OPEN_NO_CAPTURE_CLIENT = -12;
    public const int CVR_OPEN_NOT_CLOSED = -13;

    /// <summary>
    /// Opens device index 0, 1 or 2 (the default endpoints of the console, communications and
    /// multimedia roles) or 3 + n (line 3 + n of the device list). 0 for channels, sampleRate or
    /// bitsPerSample stands for 2, 44100 and 16. The fifth argument is ignored but must be
    /// passed: on x86 the callee pops five arguments.
    /// </summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_Open(int deviceIndex, int channels, int sampleRate, int bitsPerSample, int unused);

    public const int CVR_FORMAT_NO_ENUMERATOR = -1;
    public const int CVR_FORMAT_NOT_ENUMERATED = -2;
    public const int CVR_FORMAT_NO_ENDPOINT = -3;
    public const int CVR_FORMAT_NO_DEFAULT = -4;
    public const int CVR_FORMAT_NO_AUDIO_CLIENT = -5;
    public const int CVR_FORMAT_NO_MIX_FORMAT = -6;

    /// <summary>
    /// The endpoint's shared-mode mix format (often 32-bit float). The outputs are written only
    /// when the result is 0; after a failure their values mean nothing.
    /// </summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_GetDefaultSupportFormat(int deviceIndex, out int channels, out int sampleRate,
                                                         out int bitsPerSample);

    // ---- Recording --------------------------------------------------------------------------

    public const int CVR_REC_NO_THREAD = -1;
    public const int CVR_REC_NOT_STARTED = -2;
    public const int CVR_REC_NOT_OPENED = -3;
    public const int CVR_REC_NO_FILE = -4;
    public const int CVR_STOP_NOT_RECORDING = -1;

    /// <summary>Records the opened stream into a WAV file; path in the ANSI code page.</summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_FileRec(string path);

    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_FileStop();

    /// <summary>
    /// The window (an HWND, e.g. Form.Handle) and message number (e.g. WM_APP + 1) of the packet
    /// notifications. The messages arrive on the window's thread, which must pump messages.
    /// </summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_SetWindowCallBack(IntPtr window, uint message);

    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_MemRec();

    public const int CVR_MEMDATA_NO_BUFFER = -1;
    public const int CVR_MEMDATA_NOT_RECORDING = -2;
    public const int CVR_MEMDATA_NO_PACKET_SIZE = -3;

    /// <summary>
    /// Copies the next packet into buffer, which the library does not check: it must hold one
    /// second of the opened format (sampleRate * channels * bitsPerSample / 8 bytes).
    /// </summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_GetMemData([Out] byte[] buffer);

    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_GetMemDataSize();

    public const int CVR_MEMCOMPLETE_NOT_RECORDING = -1;

    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_MemComplete();

    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_MemStop();

    // ---- Device list ------------------------------------------------------------------------

    public const int CVR_LIST_NO_ENUMERATOR = -1;
    public const int CVR_LIST_NOT_ENUMERATED = -2;
    public const int CVR_LIST_NO_COUNT = -3;
    public const int CVR_DEVICE_LIST_MAX_BYTES = 65536;

    /// <summary>
    /// Writes the device list, "name\r\n" per line, line k being device index k, and returns the
    /// number of lines. The library does not know the buffer's size: pass
    /// new StringBuilder(CVR_DEVICE_LIST_MAX_BYTES), never a default-sized one.
    /// </summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_GetDeviceList(StringBuilder listBuffer);

    /// <summary>
    /// Reads an endpoint's name from an IMMDeviceCollection (which the host obtained itself) as
    /// UTF-16 into nameBuffer; pass nameBuffer.Length as nameBufferBytes and decode with
    /// Encoding.Unicode up to the first NUL character. A byte[] rather than a char[], which
    /// CharSet.Ansi would marshal as one byte a character. The result is a one-byte truth value:
    /// the default four-byte BOOL marshalling would read three bytes of garbage with it.
    /// </summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    [return: MarshalAs(UnmanagedType.U1)]
    public static extern bool GetDeviceName(IntPtr collection, uint index, [Out] byte[] nameBuffer,
                                            uint nameBufferBytes);

    // ---- WAV header -------------------------------------------------------------------------

    public const int CVR_WAVE_HEADER_BYTES = 44;

    /// <summary>Fills header[0..43]; header must hold at least 44 bytes.</summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_CreateWaveHeader([Out] byte[] header, int channels, uint sampleRate,
                                                  int bitsPerSample, uint dataSize);

    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int cvr_GetWaveHeaderSize();

    // ---- PCM conversions --------------------------------------------------------------------
    // The library checks no buffer size: dst must hold what each function states, and src and
    // dst must be different arrays.

    /// <summary>dst holds 2 * byteCount bytes.</summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int Wave8BitTo16Bit(byte[] src, [Out] byte[] dst, int byteCount);

    /// <summary>dst holds byteCount / 2 bytes.</summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int Wave16BitTo8Bit(byte[] src, [Out] byte[] dst, int byteCount);

    /// <summary>dst holds 2 * byteCount bytes.</summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int Wave1chTo2ch(byte[] src, [Out] byte[] dst, int byteCount, int bits);

    /// <summary>dst holds byteCount / 2 bytes.</summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int Wave2chTo1ch(byte[] src, [Out] byte[] dst, int byteCount, int bits);

    /// <summary>
    /// dstRate / srcRate, returned as a double (declared int or float, it would read a wrong
    /// register). WaveConvHz's dst holds (int)(GetWaveConvHzBufSize(src, dst) * byteCount) bytes.
    /// </summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern double GetWaveConvHzBufSize(int srcRate, int dstRate);

    public const int CVR_CONVHZ_OK = 0;
    public const int CVR_CONVHZ_SAME_RATE = -1;
    public const int CVR_CONVHZ_INVALID = -2;

    /// <summary>
    /// Rate conversion by picking frames. After CVR_CONVHZ_SAME_RATE outBytes is not written:
    /// the data are to be used as they are.
    /// </summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int WaveConvHz(byte[] src, [Out] byte[] dst, int byteCount, int channels, int bits,
                                        int srcRate, int dstRate, out int outBytes);

    // ---- WAV file conversion ----------------------------------------------------------------

    public const int CVR_CONVERT_OK = 0;
    public const int CVR_CONVERT_NO_SOURCE = -1;
    public const int CVR_CONVERT_NO_DESTINATION = -2;
    public const int CVR_CONVERT_BAD_HEADER = -3;
    public const int CVR_CONVERT_NO_MEMORY = -4;
    public const int CVR_CONVERT_SHORT_DATA = -5;
    public const int CVR_CONVERT_HEADER_WRITE = -6;
    public const int CVR_CONVERT_DATA_WRITE = -7;

    /// <summary>Converts a WAV file to 1 or 2 channels, 8 or 16 bits, any rate; ANSI paths.</summary>
    [DllImport(Dll, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int ConvertWaveFormat(string srcPath, string dstPath, int dstChannels, int dstRate,
                                               int dstBits);

    // ---- Meanings ---------------------------------------------------------------------------

    /// <summary>
    /// What a negative result of the export `function` means. Each export numbers its own
    /// codes, so the same number means different things in different exports.
    /// </summary>
    public static string Meaning(string function, int code)
    {
        if (code >= 0) return "success";
        string[] table = null;
        switch (function)
        {
            case "cvr_Init": table = InitMeanings; break;
            case "cvr_Open": table = OpenMeanings; break;
            case "cvr_GetDefaultSupportFormat": table = FormatMeanings; break;
            case "cvr_FileRec": table = RecMeanings; break;
            case "cvr_MemRec": table = code == CVR_REC_NO_FILE ? null : RecMeanings; break;
            case "cvr_FileStop":
            case "cvr_MemStop":
            case "cvr_MemComplete": table = StopMeanings; break;
            case "cvr_GetMemData": table = MemDataMeanings; break;
            case "cvr_GetDeviceList": table = ListMeanings; break;
            case "WaveConvHz": table = ConvHzMeanings; break;
            case "ConvertWaveFormat": table = ConvertMeanings; break;
        }
        int i = -code - 1;
        return table != null && i < table.Length ? table[i] : "unknown result " + code;
    }

    // Index k holds the meaning of code -(k + 1).
    static readonly string[] InitMeanings = {
        "COM refused (the thread is in a single-threaded apartment: the other exports still work)",
    };
    static readonly string[] OpenMeanings = {
        "the device enumerator could not be created (COM not initialised?)",
        "the active capture endpoints could not be enumerated",
        "no endpoint at that device index",
        "no default endpoint for that role",
        "an event could not be created",
        "the second event could not be created",
        "the endpoint's audio client could not be activated",
        "the endpoint's device period could not be read",
        "the endpoint refused the format",
        "the stream's buffer size could not be read",
        "the stream did not take the packet event",
        "the stream's capture service could not be obtained",
        "a session is already open or recording",
    };
    static readonly string[] FormatMeanings = {
        "the device enumerator could not be created (COM not initialised?)",
        "the active capture endpoints could not be enumerated",
        "no endpoint at that device index",
        "no default endpoint for that role",
        "the endpoint's audio client could not be activated",
        "the endpoint's mix format could not be read",
    };
    static readonly string[] RecMeanings = {
        "the capture thread could not be created",
        "the stream could not be started",
        "no opened session (cvr_Open first; every recording needs its own)",
        "the file could not be created",
    };
    static readonly string[] StopMeanings = { "no recording runs" };
    static readonly string[] MemDataMeanings = {
        "the packet could not be fetched",
        "no recording runs",
        "the endpoint did not answer",
    };
    static readonly string[] ListMeanings = {
        "the device enumerator could not be created (COM not initialised?)",
        "the active capture endpoints could not be enumerated",
        "the number of endpoints could not be obtained",
    };
    static readonly string[] ConvHzMeanings = {
        "source and destination rates are equal: nothing to convert",
        "a rate of 0 or below, bits below 8 or channels below 1",
    };
    static readonly string[] ConvertMeanings = {
        "the source could not be opened",
        "the destination could not be created",
        "unreadable header, or a format other than 8/16-bit, 1/2-channel PCM (source or request)",
        "no working memory, or the data would exceed 2 GiB",
        "the source's data could not be read in full",
        "writing the new header failed",
        "writing the converted data failed",
    };
}
