"""Corvane from Python: the exports of Corvane.dll (natively libcorvane.so) through ctypes.

The library is loaded on first use from, in this order, the path given to load(), the
environment variable CORVANE_LIBRARY, the directory of this module, and the system's search
(Corvane.dll on Windows, libcorvane.so elsewhere). On Windows it is a WinDLL: its exports are
__stdcall, which on x86 a CDLL would call with the wrong convention.

The functions below raise CorvaneError, naming the export, its code and what the code means,
instead of returning codes; the raw exports, with argtypes and restype set as corvane.h
declares them, are the attributes of library().

Paths are passed to the library as bytes, since it takes ANSI strings: a str path is encoded
with the ANSI code page on Windows ('mbcs', the code page the library decodes with) and with
the filesystem encoding elsewhere. A character that the ANSI code page lacks cannot reach the
library: the encoding raises UnicodeEncodeError rather than let it name another file. Bytes
paths are passed as they are. The device names come back decoded the same way.
"""

import ctypes
import os
import sys
import time

_WINDOWS = sys.platform == "win32"
_ENCODING = "mbcs" if _WINDOWS else sys.getfilesystemencoding()

CVR_WAVE_HEADER_BYTES = 44
CVR_DEVICE_LIST_MAX_BYTES = 65536
_DEFAULT_LINES = 3  # the default endpoints of the three roles, device indexes 0 to 2

_i32, _u32, _f64, _u8 = ctypes.c_int32, ctypes.c_uint32, ctypes.c_double, ctypes.c_ubyte
_ptr, _str, _i32p = ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32)
_chars = ctypes.POINTER(ctypes.c_char)  # a writable char buffer (create_string_buffer)

# restype and argtypes of every export, as corvane.h declares it. Without them ctypes would
# read GetWaveConvHzBufSize's double and GetDeviceName's one byte as a four-byte int.
PROTOTYPES = {
    "cvr_Init": (_i32, []),
    "cvr_Open": (_i32, [_i32, _i32, _i32, _i32, _i32]),
    "cvr_GetDefaultSupportFormat": (_i32, [_i32, _i32p, _i32p, _i32p]),
    "cvr_FileRec": (_i32, [_str]),
    "cvr_FileStop": (_i32, []),
    "cvr_SetWindowCallBack": (_i32, [_ptr, _u32]),
    "cvr_MemRec": (_i32, []),
    "cvr_GetMemData": (_i32, [_ptr]),
    "cvr_GetMemDataSize": (_i32, []),
    "cvr_MemComplete": (_i32, []),
    "cvr_MemStop": (_i32, []),
    "cvr_GetDeviceList": (_i32, [_chars]),
    # The name buffer holds UTF-16 code units (wchar_t on Windows), not ctypes.c_wchar, which
    # is four bytes elsewhere.
    "GetDeviceName": (_u8, [_ptr, _u32, _ptr, _u32]),
    "cvr_CreateWaveHeader": (_i32, [_ptr, _i32, _u32, _i32, _u32]),
    "cvr_GetWaveHeaderSize": (_i32, []),
    "Wave8BitTo16Bit": (_i32, [_ptr, _ptr, _i32]),
    "Wave16BitTo8Bit": (_i32, [_ptr, _ptr, _i32]),
    "Wave1chTo2ch": (_i32, [_ptr, _ptr, _i32, _i32]),
    "Wave2chTo1ch": (_i32, [_ptr, _ptr, _i32, _i32]),
    "GetWaveConvHzBufSize": (_f64, [_i32, _i32]),
    "WaveConvHz": (_i32, [_ptr, _ptr, _i32, _i32, _i32, _i32, _i32, _i32p]),
    "ConvertWaveFormat": (_i32, [_str, _str, _i32, _i32, _i32]),
}

_LOOKUP = {
    -1: "the device enumerator could not be created (COM not initialised?)",
    -2: "the active capture endpoints could not be enumerated",
    -3: "no endpoint at that device index",
    -4: "no default endpoint for that role",
}
_RECORDING = {
    -1: "the capture thread could not be created",
    -2: "the stream could not be started",
    -3: "no opened session (every recording needs its own cvr_Open)",
}
_NOT_RECORDING = {-1: "no recording runs"}

# What each negative result means; each export numbers its own codes.
MEANINGS = {
    "cvr_Init": {-1: "COM refused (a single-threaded apartment thread: the other exports still work)"},
    "cvr_Open": {
        **_LOOKUP,
        -5: "an event could not be created",
        -6: "the second event could not be created",
        -7: "the endpoint's audio client could not be activated",
        -8: "the endpoint's device period could not be read",
        -9: "the endpoint refused the format",
        -10: "the stream's buffer size could not be read",
        -11: "the stream did not take the packet event",
        -12: "the stream's capture service could not be obtained",
        -13: "a session is already open or recording",
    },
    "cvr_GetDefaultSupportFormat": {
        **_LOOKUP,
        -5: "the endpoint's audio client could not be activated",
        -6: "the endpoint's mix format could not be read",
    },
    "cvr_FileRec": {**_RECORDING, -4: "the file could not be created"},
    "cvr_MemRec": _RECORDING,
    "cvr_FileStop": _NOT_RECORDING,
    "cvr_MemStop": _NOT_RECORDING,
    "cvr_MemComplete": _NOT_RECORDING,
    "cvr_GetMemData": {
        -1: "the packet could not be fetched",
        -2: "no recording runs",
        -3: "the endpoint did not answer",
    },
    "cvr_GetDeviceList": {**{k: _LOOKUP[k] for k in (-1, -2)}, -3: "the number of endpoints could not be obtained"},
    "WaveConvHz": {
        -1: "source and destination rates are equal",
        -2: "a rate of 0 or below, bits below 8 or channels below 1",
    },
    "ConvertWaveFormat": {
        -1: "the source could not be opened",
        -2: "the destination could not be created",
        -3: "unreadable header, or a format other than 8/16-bit, 1/2-channel PCM (source or request)",
        -4: "no working memory, or the data would exceed 2 GiB",
        -5: "the source's data could not be read in full",
        -6: "writing the new header failed",
        -7: "writing the converted data failed",
    },
}


class CorvaneError(Exception):
    """A refusal of the library: .function, .code and .meaning."""

    def __init__(self, function, code):
        self.function = function
        self.code = code
        self.meaning = MEANINGS.get(function, {}).get(code, "unknown result")
        super().__init__(f"{function} returned {code}: {self.meaning}")


_library = None


def load(path=None):
    """Loads the library (see the module's text for where it is looked for) and returns it."""
    global _library
    if path is None:
        path = os.environ.get("CORVANE_LIBRARY")
    if path is None:
        name = "Corvane.dll" if _WINDOWS else "libcorvane.so"
        beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
        path = beside if os.path.exists(beside) else name
    lib = (ctypes.WinDLL if _WINDOWS else ctypes.CDLL)(os.fspath(path))
    for name, (restype, argtypes) in PROTOTYPES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    _library = lib
    return lib


def library():
    """The loaded library, loading it on first use."""
    return _library if _library is not None else load()


def _check(function, result):
    if result < 0:
        raise CorvaneError(function, result)
    return result


def _path(path):
    path = os.fspath(path)
    return path if isinstance(path, bytes) else path.encode(_ENCODING)


def _count(data):
    # ctypes would cut a larger length to 32 bits without a word.
    if len(data) > 0x7FFFFFFF:
        raise OverflowError("the library's byte counts are 32-bit")
    return len(data)


# ---- Capture -----------------------------------------------------------------------------


def init():
    """cvr_Init: COM for the calling thread. True, or False on a single-threaded apartment
    thread (a GUI thread), where the library works as well. The functions below call it
    themselves; it is never undone, so a thread that is to become an STA thread (OleInitialize)
    must do so before."""
    return library().cvr_Init() == 0


def devices():
    """The names of the active capture endpoints, in the system's order. devices()[n] is device
    index 3 + n (0, 1 and 2 are the default endpoints), unless an endpoint without a readable
    name was left out before it."""
    init()
    buffer = ctypes.create_string_buffer(CVR_DEVICE_LIST_MAX_BYTES)
    lines = _check("cvr_GetDeviceList", library().cvr_GetDeviceList(buffer))
    return buffer.value.decode(_ENCODING, "replace").split("\r\n")[_DEFAULT_LINES:lines]


def default_format(index=0):
    """(channels, rate, bits) of the format in which endpoint `index` mixes in shared mode;
    often 32-bit float, which cvr_Open does not take."""
    init()
    channels, rate, bits = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
    _check(
        "cvr_GetDefaultSupportFormat",
        library().cvr_GetDefaultSupportFormat(index, ctypes.byref(channels), ctypes.byref(rate), ctypes.byref(bits)),
    )
    return channels.value, rate.value, bits.value


def record(path, seconds, device=0, channels=2, rate=44100, bits=16):
    """Records `seconds` seconds from device index `device` into a new WAV file at `path`."""
    lib = library()
    encoded = _path(path)  # before cvr_Open: an opened session is left only by recording
    init()
    _check("cvr_Open", lib.cvr_Open(device, channels, rate, bits, 0))
    _check("cvr_FileRec", lib.cvr_FileRec(encoded))  # a failure closes the session again
    try:
        time.sleep(seconds)
    finally:
        _check("cvr_FileStop", lib.cvr_FileStop())


# ---- WAV files and headers ---------------------------------------------------------------


def convert(src, dst, channels, rate, bits):
    """Converts the WAV file src into a new WAV file dst of 1 or 2 channels, 8 or 16 bits."""
    _check("ConvertWaveFormat", library().ConvertWaveFormat(_path(src), _path(dst), channels, rate, bits))


def wave_header(channels, rate, bits, data_size=0):
    """The 44-byte header the library writes for that format and data size."""
    header = ctypes.create_string_buffer(CVR_WAVE_HEADER_BYTES)
    library().cvr_CreateWaveHeader(header, channels, rate, bits, data_size)
    return header.raw


def header_size():
    return library().cvr_GetWaveHeaderSize()


# ---- PCM buffers: bytes in, bytes out ----------------------------------------------------


def _width(bits):
    if bits // 8 not in (1, 2):
        raise ValueError(f"{bits}-bit samples are not converted")  # the library writes nothing
    return bits // 8


def to_16bit(data):
    """8-bit unsigned samples to 16-bit signed ones."""
    out = ctypes.create_string_buffer(2 * len(data))
    library().Wave8BitTo16Bit(bytes(data), out, _count(data))
    return out.raw


def to_8bit(data):
    """16-bit signed samples to 8-bit unsigned ones; an odd last byte is dropped."""
    out = ctypes.create_string_buffer(len(data) // 2)
    library().Wave16BitTo8Bit(bytes(data), out, _count(data))
    return out.raw


def to_stereo(data, bits):
    """Mono to stereo, every sample twice; a tail shorter than a sample is dropped."""
    width = _width(bits)
    out = ctypes.create_string_buffer(2 * (len(data) // width * width))
    library().Wave1chTo2ch(bytes(data), out, _count(data), bits)
    return out.raw


def to_mono(data, bits):
    """Stereo to mono, each frame's mean; a tail shorter than a frame is dropped."""
    width = _width(bits)
    out = ctypes.create_string_buffer(len(data) // (2 * width) * width)
    library().Wave2chTo1ch(bytes(data), out, _count(data), bits)
    return out.raw


def rate_factor(src_rate, dst_rate):
    """GetWaveConvHzBufSize: dst_rate / src_rate, the growth of a rate conversion."""
    return library().GetWaveConvHzBufSize(src_rate, dst_rate)


def convert_rate(data, channels, bits, src_rate, dst_rate):
    """Rate conversion by picking frames; the data as they are when the rates are equal."""
    frame = max(bits // 8 * channels, 1)
    frames = len(data) // frame
    if src_rate == dst_rate:
        return bytes(data)
    # The rounding of the running position can pick a few frames more than the factor says:
    # at most this many, with each addition off by half a unit of the last frame's position.
    step = src_rate / dst_rate if src_rate > 0 and dst_rate > 0 else 1.0
    last = max(frames - 1, 0)
    most = int(last / (step - last * 2.0**-53)) + 2
    out = ctypes.create_string_buffer(most * frame)
    written = ctypes.c_int32()
    _check(
        "WaveConvHz",
        library().WaveConvHz(bytes(data), out, _count(data), channels, bits, src_rate, dst_rate, ctypes.byref(written)),
    )
    return out.raw[: written.value]
