#!/usr/bin/env python3
"""corvane.1 against `corvane help`: the same commands with the same usage lines, and for each
command, and for corvane itself, the same option spellings and value names; the page renders
without a warning from man.

    man-page-test.py CORVANE MAN_PAGE
"""

import os
import re
import subprocess
import sys

OPTION = re.compile(r"--?[A-Za-z][A-Za-z-]*")


def run(*arguments):
    return subprocess.run(arguments, capture_output=True, text=True, check=True).stdout


def help_options(text):
    """The option lines of a help text: {spelling: value name or ''}."""
    options = {}
    section = text.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
    for line in section.splitlines():
        match = re.match(r"  (-\S.*?)(?:\s{2,}|$)", line)
        if match:
            words = match.group(1).replace(",", " ").split()
            value = words[-1] if not words[-1].startswith("-") else ""
            for word in words:
                if word.startswith("-"):
                    options[word] = value
    return options


def plain(roff):
    """Roff text without its font changes, quotes and escapes."""
    text = re.sub(r"\\f[BIRP]", "", roff).replace("\\-", "-").replace('"', "")
    return re.sub(r"^\.(BR|B|IR|I)\s+", "", text)


def man_options(lines):
    """The options of a part of the page: the lines after .TP that start with an option."""
    options = {}
    for before, line in zip(lines, lines[1:]):
        text = plain(line)
        if before.strip() == ".TP" and text.startswith("-"):
            words = text.replace(",", " ").split()
            value = words[-1] if not words[-1].startswith("-") else ""
            for word in words:
                if word.startswith("-"):
                    options[word] = value
    return options


def main(corvane, page):
    failures = []

    def expect(what, got, wanted):
        if got != wanted:
            failures.append(f"{what}: the page has {got}, corvane help {wanted}")
        else:
            print(f"ok: {what}")

    lines = open(page, encoding="utf-8").read().splitlines()
    sections, name = {}, None
    for line in lines:
        if line.startswith((".SH ", ".SS ")):
            name = plain(line[4:]).strip()
            sections[name] = []
        elif name is not None:
            sections[name].append(line)

    top = run(corvane, "help")
    commands = re.findall(r"^  ([a-z]+) ", top.split("\nCommands:\n", 1)[1], re.M)
    expect("corvane's options", man_options(sections["OPTIONS"]), help_options(top))
    usages = {}
    for command in commands:
        text = run(corvane, "help", command)
        usage = re.match(r"Usage: (.*)", text).group(1)
        usages[usage] = command
        if usage not in sections:
            failures.append(f"no section .SS \"{usage}\" for the command {command}")
            continue
        # -h and -q, common to all, are told once under OPTIONS.
        wanted = {k: v for k, v in help_options(text).items() if k not in help_options(top)}
        expect(f"the options of {command}", man_options(sections[usage]), wanted)
    stale = [name for name in sections if name.startswith("corvane ") and name not in usages]
    if stale:
        failures.append(f"sections of commands that corvane help does not list: {stale}")
    for status in "012":
        if f".B {status}" not in sections.get("EXIT STATUS", []):
            failures.append(f"EXIT STATUS does not tell {status}")

    # man's own check, as lintian makes it: any warning of groff fails.
    rendered = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                              capture_output=True, text=True,
                              env=dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80"))
    if rendered.returncode != 0 or rendered.stderr:
        failures.append(f"man renders it with: {rendered.stderr.strip() or rendered.returncode}")

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
