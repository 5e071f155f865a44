#!/usr/bin/env python3
"""Checks that a Windows exe loads on Windows XP SP3 (32-bit) or XP x64 /
Server 2003 (64-bit): it imports from KERNEL32.dll and msvcrt.dll alone,
none of the functions that not_in_xp_sp3.txt lists nor any secure-CRT (_s)
function, and its PE header asks for a subsystem version those accept.

    check_exe.py --objdump OBJDUMP --max-subsystem 5.01 EXE

Prints the imports, one DLL a line. Exit status 1 on any finding.
"""

import argparse
import os
import re
import subprocess
import sys

ALLOWED_DLLS = {"KERNEL32.dll", "msvcrt.dll"}
LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "not_in_xp_sp3.txt")


def lacking():
    """{(dll, function): 'since Windows ...'} from the list."""
    entries = {}
    with open(LIST) as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                entries[(fields[0].lower(), fields[1])] = fields[2]
    return entries


def imports_and_subsystem(objdump, exe):
    dump = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    imports = {}
    dll = None
    for line in dump.splitlines():
        named = re.match(r"\s*DLL Name: (\S+)", line)
        if named:
            dll = named.group(1)
            imports[dll] = []
            continue
        entry = re.match(r"\s+[0-9a-f]+\s+[0-9]+\s+(\S+)$", line)
        if dll and entry:
            imports[dll].append(entry.group(1))
        elif not line.strip():
            dll = None if dll and imports[dll] else dll
    major = int(re.search(r"MajorSubsystemVersion\s+(\d+)", dump).group(1))
    minor = int(re.search(r"MinorSubsystemVersion\s+(\d+)", dump).group(1))
    return imports, (major, minor)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--max-subsystem", required=True)
    parser.add_argument("exe")
    args = parser.parse_args()

    imports, subsystem = imports_and_subsystem(args.objdump, args.exe)
    findings = []
    for dll in sorted(imports):
        print(f"{dll}: {' '.join(sorted(imports[dll]))}")
        if dll not in ALLOWED_DLLS:
            findings.append(f"imports from {dll}, which is not beside every Windows")
    if not imports.get("KERNEL32.dll"):
        findings.append("no functions read from KERNEL32.dll: objdump's output was not understood")
    table = lacking()
    for dll, functions in imports.items():
        for function in functions:
            since = table.get((dll.lower(), function))
            if since:
                findings.append(f"{dll} {function}: only from Windows {since} on")
            elif dll.lower() == "msvcrt.dll" and function.endswith("_s"):
                findings.append(f"{dll} {function}: the secure CRT, only from Windows Vista on")
    limit = tuple(int(part) for part in args.max_subsystem.split("."))
    print(f"subsystem version: {subsystem[0]}.{subsystem[1]:02d}")
    if subsystem > limit:
        findings.append(f"subsystem version {subsystem[0]}.{subsystem[1]:02d} is above {args.max_subsystem}")
    for finding in findings:
        print(f"FAIL: {finding}", file=sys.stderr)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
