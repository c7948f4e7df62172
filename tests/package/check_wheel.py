#!/usr/bin/env python3
"""The Windows wheel of this architecture, made as scripts/package makes it, file by file: the
package corvane (corvane.py as it is, a __main__ for python -m corvane) with the tested
Corvane.dll inside it, tagged for this platform alone.

    check_wheel.py MAKE_WHEEL DLL PLATFORM VERSION CORVANE_PY WORK_DIR
"""

import os
import subprocess
import sys
import zipfile


def main(make_wheel, dll, platform, version, corvane_py, work):
    wheel = subprocess.run([make_wheel, dll, platform, version, os.path.join(work, "dist"), os.path.join(work, "staging")],
                           capture_output=True, text=True, check=True).stdout.strip()
    failures = []
    if os.path.basename(wheel) != f"corvane-{version}-py3-none-{platform}.whl":
        failures.append(f"the wheel is named {os.path.basename(wheel)}")
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        info = f"corvane-{version}.dist-info"
        wanted = {"corvane/__init__.py": open(corvane_py, "rb").read(), "corvane/Corvane.dll": open(dll, "rb").read()}
        for name, content in wanted.items():
            if name not in names:
                failures.append(f"{name} is missing")
            elif archive.read(name) != content:
                failures.append(f"{name} is not {corvane_py if name.endswith('.py') else dll}")
        if b"from corvane import main" not in archive.read("corvane/__main__.py"):
            failures.append("corvane/__main__.py does not run corvane.main")
        metadata = archive.read(f"{info}/WHEEL").decode()
        for line in (f"Tag: py3-none-{platform}", "Root-Is-Purelib: true"):
            if line not in metadata.splitlines():
                failures.append(f"WHEEL lacks {line!r}: {metadata!r}")
        extra = names - set(wanted) - {"corvane/__main__.py"} - {n for n in names if n.startswith(info + "/")}
        if extra:
            failures.append(f"files beyond the package: {sorted(extra)}")
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"ok: {os.path.basename(wheel)}: corvane.py, __main__.py, Corvane.dll")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
