"""corvane.py against the native libcorvane.so.

    python3 test_corvane.py LIBRARY EXPORTS_TXT corvane.h [unittest arguments]

EXPORTS_TXT: the names of corvane.def, one a line, as the build lists them.

The native build simulates the audio platform with no endpoint, so the capture functions are
checked for the errors they raise; the conversions and headers for their bytes.
"""

import array
import ctypes
import os
import re
import struct
import sys
import tempfile
import threading
import unittest
import wave

import corvane

LIBRARY, EXPORTS, HEADER = (None, None, None)
HEADER_FIELDS = "<4sI4s4sIHHIIHH4sI"


def exports():
    with open(EXPORTS) as f:
        return [line.strip() for line in f if line.strip()]


def defines():
    with open(HEADER) as f:
        return {m[1]: int(m[2]) for m in re.finditer(r"#define\s+(CVR_\w+)\s+\(?(-?\d+)\)?", f.read())}


class Declarations(unittest.TestCase):
    # The ctypes types that pass each scalar type of corvane.h; pointers are checked for being
    # pointers.
    SCALARS = {"int32_t": ctypes.c_int32, "uint32_t": ctypes.c_uint32, "double": ctypes.c_double,
               "unsigned char": ctypes.c_ubyte}

    def test_every_export_is_declared(self):
        self.assertEqual(len(exports()), 22)
        self.assertEqual(sorted(corvane.PROTOTYPES), sorted(exports()))
        lib = corvane.library()
        for name, (restype, argtypes) in corvane.PROTOTYPES.items():
            with self.subTest(name):
                self.assertIs(getattr(lib, name).restype, restype)
                self.assertEqual(getattr(lib, name).argtypes, argtypes)

    def test_types_follow_the_header(self):
        with open(HEADER) as f:
            prototypes = re.findall(r"CORVANE_API\s+([\w ]+?)\s+CORVANE_CALL\s+(\w+)\s*\(([^)]*)\)", f.read())
        self.assertEqual(len(prototypes), 22)
        for result, name, params in prototypes:
            with self.subTest(name):
                restype, argtypes = corvane.PROTOTYPES[name]
                self.assertIs(restype, self.SCALARS[result])
                params = [] if params.strip() == "void" else [" ".join(p.split()[:-1]) for p in params.split(",")]
                self.assertEqual(len(argtypes), len(params))
                for c_type, ctypes_type in zip(params, argtypes):
                    if "*" in c_type:
                        self.assertTrue(ctypes_type in (ctypes.c_void_p, ctypes.c_char_p) or
                                        issubclass(ctypes_type, ctypes._Pointer), f"{c_type} as {ctypes_type}")
                    else:
                        self.assertIs(ctypes_type, self.SCALARS[c_type])

    def test_every_code_has_its_meaning(self):
        prefixes = {"cvr_Init": "CVR_INIT_", "cvr_Open": "CVR_OPEN_", "cvr_GetDefaultSupportFormat": "CVR_FORMAT_",
                    "cvr_FileRec": "CVR_REC_", "cvr_FileStop": "CVR_STOP_", "cvr_MemStop": "CVR_STOP_",
                    "cvr_GetMemData": "CVR_MEMDATA_", "cvr_MemComplete": "CVR_MEMCOMPLETE_",
                    "cvr_GetDeviceList": "CVR_LIST_", "WaveConvHz": "CVR_CONVHZ_", "ConvertWaveFormat": "CVR_CONVERT_"}
        codes = defines()
        for function, prefix in prefixes.items():
            with self.subTest(function):
                expected = {v for k, v in codes.items() if k.startswith(prefix) and v < 0}
                self.assertTrue(expected)
                self.assertEqual(set(corvane.MEANINGS[function]), expected)
        self.assertEqual(set(corvane.MEANINGS["cvr_MemRec"]), set(corvane.MEANINGS["cvr_FileRec"]) - {-4})
        self.assertEqual(corvane.CVR_WAVE_HEADER_BYTES, codes["CVR_WAVE_HEADER_BYTES"])
        self.assertEqual(corvane.CVR_DEVICE_LIST_MAX_BYTES, codes["CVR_DEVICE_LIST_MAX_BYTES"])


def s16(samples):
    return array.array("h", samples).tobytes()


def samples16(data):
    a = array.array("h")
    a.frombytes(data)
    return a.tolist()


def picked(data, frame, src_rate, dst_rate):
    """The frames at 0, s, s + s, ... while the next position is at most the last frame."""
    step, last, position, out = src_rate / dst_rate, len(data) // frame - 1, 0.0, bytearray()
    while position + step <= last:
        out += data[int(position) * frame:(int(position) + 1) * frame]
        position += step
    return bytes(out)


class Buffers(unittest.TestCase):
    def test_sample_width(self):
        every_byte = bytes(range(256))
        self.assertEqual(samples16(corvane.to_16bit(every_byte)), [(u - 128) * 256 for u in range(256)])
        every_sample = list(range(-32768, 32768))
        self.assertEqual(list(corvane.to_8bit(s16(every_sample) + b"\x07")), [(s >> 8) + 128 for s in every_sample])

    def test_channels(self):
        pairs = [-1, -2, 1, 2, -32768, -32768, 32767, 32767, -32768, 32767, -3, 0]
        # 16-bit means truncate toward zero, 8-bit ones round down.
        self.assertEqual(samples16(corvane.to_mono(s16(pairs) + b"\x01\x02\x03", 16)),
                         [int((a + b) / 2) for a, b in zip(pairs[::2], pairs[1::2])])
        self.assertEqual(list(corvane.to_mono(bytes(range(256)), 8)), [(2 * k + 2 * k + 1) // 2 for k in range(128)])
        self.assertEqual(samples16(corvane.to_stereo(s16([-5, 300, 32767]) + b"\x09", 16)), [-5, -5, 300, 300, 32767, 32767])
        self.assertEqual(corvane.to_stereo(b"\x00\x80\xff", 8), b"\x00\x00\x80\x80\xff\xff")
        with self.assertRaises(ValueError):
            corvane.to_mono(bytes(12), 24)

    def test_rate(self):
        for src_rate, dst_rate in ((44100, 22050), (44100, 8000), (8000, 48000), (48000, 44100)):
            with self.subTest(src_rate=src_rate, dst_rate=dst_rate):
                self.assertEqual(corvane.rate_factor(src_rate, dst_rate), dst_rate / src_rate)
                data = s16(range(-1001, 1001))  # stereo frames, each of its own samples
                result = corvane.convert_rate(data, 2, 16, src_rate, dst_rate)
                self.assertEqual(result, picked(data, 4, src_rate, dst_rate))
                self.assertLessEqual(len(result), int(corvane.rate_factor(src_rate, dst_rate) * len(data)))
        self.assertEqual(corvane.convert_rate(b"\x01\x02", 1, 8, 8000, 8000), b"\x01\x02")
        with self.assertRaises(corvane.CorvaneError) as refused:
            corvane.convert_rate(bytes(8), 0, 16, 8000, 4000)
        self.assertEqual((refused.exception.function, refused.exception.code), ("WaveConvHz", -2))


class Headers(unittest.TestCase):
    def test_header_size(self):
        self.assertEqual(corvane.header_size(), corvane.CVR_WAVE_HEADER_BYTES)

    def test_wave_header(self):
        # format, data size; channels and bits count by their low 16 bits
        for channels, rate, bits, size in ((2, 44100, 16, 176400), (1, 8000, 8, 0), (0x10001, 22050, 0x10010, 1),
                                           (2, 48000, 12, 4294967259)):
            with self.subTest(channels=channels, rate=rate, bits=bits, size=size):
                header = corvane.wave_header(channels, rate, bits, size)
                align = (bits & 0xFFFF) // 8 * (channels & 0xFFFF)
                self.assertEqual(struct.unpack(HEADER_FIELDS, header),
                                 (b"RIFF", (size + 36) & 0xFFFFFFFF, b"WAVE", b"fmt ", 16, 1, channels & 0xFFFF, rate,
                                  align * rate, align, bits & 0xFFFF, b"data", size))


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.frames = 4410
        left = [-32768 + f * 65535 // (self.frames - 1) for f in range(self.frames)]
        right = [(f * 7919) % 65536 - 32768 for f in range(self.frames)]
        self.data = s16([s for pair in zip(left, right) for s in pair])
        self.source = self.path("source.wav")
        self.write(self.source, self.data)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, path, data, channels=2, bits=16):
        with wave.open(path, "wb") as w:  # the standard module's header, not the library's
            w.setnchannels(channels)
            w.setsampwidth(bits // 8)
            w.setframerate(44100)
            w.writeframes(data)

    def test_convert(self):
        for channels, rate, bits in ((1, 22050, 8), (2, 8000, 16), (1, 44100, 16), (2, 48000, 8)):
            with self.subTest(channels=channels, rate=rate, bits=bits):
                # width, then channels, then rate, each as the reference above does it
                expected = bytes((s >> 8) + 128 for s in samples16(self.data)) if bits == 8 else self.data
                if channels == 1:
                    if bits == 8:
                        expected = bytes((a + b) // 2 for a, b in zip(expected[::2], expected[1::2]))
                    else:
                        pairs = samples16(expected)
                        expected = s16([int((a + b) / 2) for a, b in zip(pairs[::2], pairs[1::2])])
                expected = picked(expected, channels * bits // 8, 44100, rate) if rate != 44100 else expected

                target = self.path(f"to-{channels}-{rate}-{bits}.wav")
                corvane.convert(self.source, target, channels, rate, bits)
                with open(target, "rb") as f:
                    content = f.read()
                align = channels * bits // 8
                self.assertEqual(struct.unpack(HEADER_FIELDS, content[:44]),
                                 (b"RIFF", len(content) - 8, b"WAVE", b"fmt ", 16, 1, channels, rate, rate * align, align,
                                  bits, b"data", len(expected)))
                self.assertEqual(content[44:], expected)
                with wave.open(target, "rb") as w:
                    self.assertEqual((w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes()),
                                     (channels, rate, bits // 8, len(expected) // align))

    def test_paths_as_bytes_str_and_path_like(self):
        import pathlib
        for name, target in (("bytes", os.fsencode(self.path("b.wav"))), ("non-ASCII str", self.path("r\u00e9sultat.wav")),
                             ("Path", pathlib.Path(self.path("p.wav")))):
            with self.subTest(name):
                corvane.convert(self.source, target, 1, 8000, 8)
                self.assertTrue(os.path.exists(target))

    def test_errors_name_the_export_and_meaning(self):
        bad = self.path("twelve-bits.wav")
        with open(self.source, "rb") as f:
            content = bytearray(f.read())
        struct.pack_into("<H", content, 34, 12)
        with open(bad, "wb") as f:
            f.write(content)
        target = self.path("out.wav")
        for name, src, dst, channels, bits, code in (
                ("missing source", self.path("missing.wav"), target, 1, 8, -1),
                ("destination in a missing directory", self.source, self.path("none/out.wav"), 1, 8, -2),
                ("three channels requested", self.source, target, 3, 8, -3),
                ("12-bit source", bad, target, 1, 8, -3)):
            with self.subTest(name):
                with self.assertRaises(corvane.CorvaneError) as raised:
                    corvane.convert(src, dst, channels, 22050, bits)
                error = raised.exception
                self.assertEqual((error.function, error.code), ("ConvertWaveFormat", code))
                self.assertEqual(error.meaning, corvane.MEANINGS["ConvertWaveFormat"][code])
                self.assertIn("ConvertWaveFormat", str(error))
                self.assertIn(error.meaning, str(error))


class Capture(unittest.TestCase):
    def test_no_devices_natively(self):
        # On a thread of its own too, which devices() prepares by cvr_Init itself.
        found = []
        thread = threading.Thread(target=lambda: found.append(corvane.devices()))
        thread.start()
        thread.join()
        self.assertEqual(found, [[]])
        self.assertEqual(corvane.devices(), [])

    def test_default_format_has_no_endpoint(self):
        for index, code in ((0, -4), (3, -3)):
            with self.subTest(index=index):
                with self.assertRaises(corvane.CorvaneError) as raised:
                    corvane.default_format(index)
                self.assertEqual((raised.exception.function, raised.exception.code),
                                 ("cvr_GetDefaultSupportFormat", code))

    def test_record_raises_naming_cvr_open(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "take.wav")
            # Twice: a failed cvr_Open leaves the session closed, so the second is no -13.
            for device, code in ((0, -4), (0, -4), (5, -3)):
                with self.subTest(device=device):
                    with self.assertRaises(corvane.CorvaneError) as raised:
                        corvane.record(path, 0.01, device=device)
                    error = raised.exception
                    self.assertEqual((error.function, error.code), ("cvr_Open", code))
                    self.assertIn(corvane.MEANINGS["cvr_Open"][code], str(error))
            self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    LIBRARY, EXPORTS, HEADER = sys.argv[1:4]
    corvane.load(LIBRARY)
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
