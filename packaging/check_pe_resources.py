#!/usr/bin/env python3
"""check_pe_resources.py PROGRAM.exe VERSION [--release]: the program says what it is to Windows.

Reads the built program's resources: the version resource (names, version numbers) and the
application manifest (runs as the invoking user, Windows 10/11, UTF-8 code page); with
--release also that the PE header carries no link time. Exits 77 (skipped) when python3-pefile
is missing.
"""

import sys
import xml.etree.ElementTree as ET

try:
    import pefile
except ImportError:
    print("check_pe_resources.py: python3-pefile is not installed; skipped")
    sys.exit(77)

WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
RT_MANIFEST = 24


def strings_of(pe):
    found = {}
    for info in getattr(pe, "FileInfo", []) or []:
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                found.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return found


def manifests_of(pe):
    texts = []
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in resources.entries if resources else []:
        if kind.id != RT_MANIFEST:
            continue
        for name in kind.directory.entries:
            for lang in name.directory.entries:
                data = lang.data.struct
                texts.append((name.id, pe.get_data(data.OffsetToData, data.Size)))
    return texts


def problems(path, version, release):
    pe = pefile.PE(path)
    found = []
    strings = strings_of(pe)
    want = {
        "ProductName": "Velmora Setup Helper",
        "FileDescription": "Velmora Setup Helper",
        "OriginalFilename": "velmora-helper.exe",
        "FileVersion": version,
        "ProductVersion": version,
    }
    for key, value in want.items():
        if strings.get(key) != value:
            found.append(f"version resource {key} is {strings.get(key)!r}, not {value!r}")
    if not strings.get("Comments"):
        found.append("version resource has no description (Comments)")
    numbers = [int(n) for n in version.split(".")] + [0]
    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    if fixed is None or [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                         fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF] != numbers:
        found.append("the fixed file version does not match")

    manifests = manifests_of(pe)
    if [m[0] for m in manifests] != [1]:
        found.append(f"want one manifest, resource 1; found {[m[0] for m in manifests]}")
        return found
    root = ET.fromstring(manifests[0][1])
    levels = [e.get("level") for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        found.append(f"manifest execution level {levels}, not asInvoker")
    systems = [e.get("Id") for e in root.iter() if e.tag.endswith("}supportedOS")]
    if WINDOWS_10_AND_11 not in systems:
        found.append(f"manifest does not name Windows 10/11 as supported: {systems}")
    pages = [e.text for e in root.iter() if e.tag.endswith("}activeCodePage")]
    if pages != ["UTF-8"]:
        found.append(f"manifest code page {pages}, not UTF-8")
    if release and pe.FILE_HEADER.TimeDateStamp != 0:
        found.append(f"the PE header carries a link time ({pe.FILE_HEADER.TimeDateStamp})")
    return found


def main():
    found = problems(sys.argv[1], sys.argv[2], sys.argv[3:] == ["--release"])
    for problem in found:
        print(f"check_pe_resources.py: {sys.argv[1]}: {problem}")
    if not found:
        print(f"check_pe_resources.py: {sys.argv[1]}: version resource and manifest as expected")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
