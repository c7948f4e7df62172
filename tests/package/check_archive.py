#!/usr/bin/env python3
"""Lists a release archive and checks its content: exactly the expected files under one
top-level directory, and the binaries, libraries and header byte for byte the ones the build
made and the tests ran.

usage: check_archive.py [--debug-for MAIN_ZIP] ZIP TOP_DIR FILE=ORIGINAL... [-- EXTRA_ENTRY...]
  --debug-for    ZIP holds the debug files of MAIN_ZIP's binaries: each NAME.debug must be the
                 file that NAME at the same path in MAIN_ZIP names in its .gnu_debuglink, by
                 name and CRC32, as gdb looks for it once both are unpacked
  FILE=ORIGINAL  an archive path below TOP_DIR and the file it must equal
  EXTRA_ENTRY    an archive path that must exist (documentation, examples)
"""
import struct
import sys
import zipfile
import zlib


def section(image, wanted):
    """The raw bytes of a PE image's section, or None."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count, = struct.unpack_from("<H", image, pe + 6)
    symbols_at, symbols = struct.unpack_from("<II", image, pe + 12)
    optional_size, = struct.unpack_from("<H", image, pe + 20)
    table = pe + 24 + optional_size
    for index in range(count):
        name, _, _, size, offset = struct.unpack_from("<8sIIII", image, table + 40 * index)
        name = name.rstrip(b"\0")
        if name.startswith(b"/"):  # longer than 8 bytes: in the string table after the symbols
            start = symbols_at + 18 * symbols + int(name[1:])
            name = image[start:image.index(b"\0", start)]
        if name == wanted:
            return image[offset:offset + size]
    return None


def debuglink(image):
    """The debug file's name and CRC32 that a PE image names, or None."""
    link = section(image, b".gnu_debuglink")
    if link is None:
        return None
    name = link[:link.index(b"\0")]
    crc, = struct.unpack_from("<I", link, (len(name) + 4) & ~3)
    return name.decode(), crc


def main(*args):
    args = list(args)
    main_archive = None
    if args[:1] == ["--debug-for"]:
        main_archive, args = args[1], args[2:]
    archive, top, *args = args
    expected = {}
    present_only = []
    if "--" in args:
        split = args.index("--")
        args, present_only = args[:split], args[split + 1:]
    for spec in args:
        name, original = spec.split("=", 1)
        expected[f"{top}/{name}"] = original
    wanted = set(expected) | {f"{top}/{name}" for name in present_only}

    problems = []
    with zipfile.ZipFile(archive) as zf:
        names = {info.filename for info in zf.infolist() if not info.is_dir()}
        for name in sorted(wanted - names):
            problems.append(f"missing: {name}")
        for name in sorted(names - wanted):
            problems.append(f"unexpected: {name}")
        for name, original in sorted(expected.items()):
            if name in names and zf.read(name) != open(original, "rb").read():
                problems.append(f"{name} differs from {original}")
        bad = zf.testzip()
        if bad:
            problems.append(f"corrupt entry: {bad}")
        if main_archive:
            with zipfile.ZipFile(main_archive) as binaries:
                for name in sorted(n for n in names if n.endswith(".debug")):
                    binary = name[:-len(".debug")]
                    want = (binary.rsplit("/", 1)[-1] + ".debug", zlib.crc32(zf.read(name)))
                    try:
                        got = debuglink(binaries.read(binary))
                    except KeyError:
                        got = "no such binary"
                    if got != want:
                        problems.append(f"{main_archive}: {binary} links to {got}, not to {want}")
    for problem in problems:
        print("FAIL:", problem)
    if not problems:
        print(f"ok: {archive}: {len(names)} files, {len(expected)} identical to the build's")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
