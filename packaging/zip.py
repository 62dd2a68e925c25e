#!/usr/bin/env python3
"""zip.py OUT.zip DIR: DIR's files under DIR's own name, the same bytes on every run.

Entries are sorted, dated SOURCE_DATE_EPOCH (or 1980-01-01, zip's earliest), and carry only
the executable bit of the files' modes.
"""

import os
import sys
import time
import zipfile


def main():
    out, root = sys.argv[1], os.path.normpath(sys.argv[2])
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", "0")), 315532800)
    date = time.gmtime(epoch)[:6]
    entries = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, os.path.dirname(root))
        entries.append((rel + "/", None))
        entries += [(os.path.join(rel, f), os.path.join(folder, f)) for f in files]
    with zipfile.ZipFile(out + ".part", "w") as z:
        for name, path in sorted(entries):
            info = zipfile.ZipInfo(name.replace(os.sep, "/"), date_time=date)
            info.create_system = 3  # Unix, so the modes below are read
            if path is None:
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
                continue
            mode = 0o755 if os.stat(path).st_mode & 0o100 else 0o644
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)
    os.replace(out + ".part", out)


if __name__ == "__main__":
    main()
