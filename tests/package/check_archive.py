#!/usr/bin/env python3
"""Lists a release archive and checks its content: exactly the expected files under one
top-level directory, and the binaries, libraries and header byte for byte the ones the build
made and the tests ran.

usage: check_archive.py ZIP TOP_DIR FILE=ORIGINAL... [-- EXTRA_ENTRY...]
  FILE=ORIGINAL  an archive path below TOP_DIR and the file it must equal
  EXTRA_ENTRY    an archive path that must exist (documentation, examples)
"""
import sys
import zipfile


def main(archive, top, *specs):
    expected = {}
    present_only = []
    args = list(specs)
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
    for problem in problems:
        print("FAIL:", problem)
    if not problems:
        print(f"ok: {archive}: {len(names)} files, {len(expected)} identical to the build's")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
