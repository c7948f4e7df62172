#!/usr/bin/env python3
"""Checks the two import libraries of Corvane.dll with LLVM's binary tools.

For every export of the .def: libCorvane.dll.a (mingw-w64) defines the symbol a mingw host's
call refers to and imports the undecorated name; Corvane.lib (MSVC) defines the symbol an
MSVC host's call refers to, with an import name type that yields the undecorated name. On x86
the symbols carry the __stdcall decoration `_name@bytes`, the same in both libraries.

usage: check_import_libraries.py x64|x86 EXPORTS_TXT LIBCORVANE_DLL_A CORVANE_LIB
"""
import re
import subprocess
import sys


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def members(dump):
    """Splits llvm-objdump's output into {member: text}."""
    parts = re.split(r"^\S+\((\S+)\):\s+file format .*$", dump, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def mingw_imports(library):
    """{code symbol: import name} of a binutils import library."""
    symbols = {}
    for line in run("llvm-nm", "-A", library).splitlines():
        match = re.match(r".*:(\S+): [0-9a-f]+ T (\S+)$", line)
        if match:
            symbols[match.group(1)] = match.group(2)
    names = {}
    for member, text in members(run("llvm-objdump", "-s", "-j", ".idata$6", library)).items():
        data = bytes.fromhex("".join(re.findall(r"^ [0-9a-f]{4} ((?:[0-9a-f]{2,8} ?){1,4})", text, re.M)).replace(" ", ""))
        if member in symbols and len(data) > 2:
            names[symbols[member]] = data[2:].split(b"\0")[0].decode()  # after the 2-byte hint
    return names


def msvc_imports(library):
    """{code symbol: name type} of a short-import library."""
    entries = {}
    for block in run("llvm-readobj", "--coff-imports", library).split("\n\n"):
        name_type = re.search(r"^Name type: (\S+)$", block, re.M)
        symbols = [s for s in re.findall(r"^Symbol: (\S+)$", block, re.M) if not s.startswith("__imp_")]
        if name_type and len(symbols) == 1:
            entries[symbols[0]] = name_type.group(1)
    return entries


def main(arch, exports_txt, mingw, msvc):
    exports = [line.strip() for line in open(exports_txt) if line.strip()]
    mingw_names = mingw_imports(mingw)
    msvc_types = msvc_imports(msvc)
    problems = []
    if len(mingw_names) != len(exports) or len(msvc_types) != len(exports):
        problems.append(f"{len(exports)} exports, {len(mingw_names)} in {mingw}, {len(msvc_types)} in {msvc}")
    for name in exports:
        if arch == "x86":
            decorated = [s for s in msvc_types if re.fullmatch(rf"_{name}@\d+", s)]
            symbol, wanted_type = (decorated[0] if decorated else f"_{name}@?"), "undecorate"
        else:
            symbol, wanted_type = name, "name"
        if msvc_types.get(symbol) != wanted_type:
            problems.append(f"{msvc}: {symbol} has name type {msvc_types.get(symbol)}, wanted {wanted_type}")
        if mingw_names.get(symbol) != name:
            problems.append(f"{mingw}: {symbol} imports {mingw_names.get(symbol)}, wanted {name}")
    for problem in problems:
        print("FAIL:", problem)
    if not problems:
        print(f"ok: {len(exports)} exports, both libraries import the undecorated names")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
