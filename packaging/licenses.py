#!/usr/bin/env python3
"""The licences of what the linker put into a program, read from its GNU ld link map.

  licenses.py collect --map MAP --sources DIR --out DIR          one text per library (zip)
  licenses.py collect --map MAP --sources DIR --copyright FILE   all in one file (Debian)
  licenses.py check --map MAP --package FILE                     every library's text is there

Every input file the map names must match a row of LIBRARIES; a file that matches none stops
both commands, so a library that joins the link cannot ship without its licence.
"""

import argparse
import glob
import io
import os
import re
import subprocess
import sys
import tarfile
import zipfile

# Where a text comes from:
#   ("doc", package)          /usr/share/doc/PACKAGE/copyright of the installed Debian package
#   ("source", name, path)    PATH inside Debian source package NAME as unpacked by scripts/release
#   ("common", name)          /usr/share/common-licenses/NAME, which a Debian copyright file cites
# Inputs that are no library of their own match a row with no texts: the program's own objects,
# and the shared C library, which the package depends on instead of carrying.
LIBRARIES = [
    {
        "name": "boost",
        "title": "Boost 1.81: Asio, Beast, JSON, URL and the headers they use",
        "license": "BSL-1.0",
        # The program's own libraries are built on Boost's headers; Boost.JSON and Boost.URL are
        # compiled into velmora_boost_json_url on Windows.
        "inputs": [r"(^|/)libvelmora_[a-z_]+\.a$", r"(^|/)libboost_[a-z_]+\.a$"],
        "texts": [("doc", "libboost1.81-dev")],
    },
    {
        "name": "re2",
        "title": "RE2",
        "license": "BSD-3-Clause",
        "inputs": [r"(^|/)libre2\.a$"],
        "texts": [("source", "re2", "LICENSE"), ("source", "re2", "debian/copyright")],
    },
    {
        "name": "curl",
        "title": "libcurl",
        "license": "the curl licence (MIT-style)",
        "inputs": [r"(^|/)libcurl\.a$"],
        "texts": [("source", "curl", "COPYING"), ("source", "curl", "debian/copyright")],
    },
    {
        "name": "mbedtls",
        "title": "Mbed TLS",
        "license": "Apache-2.0",
        "inputs": [r"(^|/)libmbed(tls|x509|crypto)\.a$"],
        "texts": [("source", "mbedtls", "LICENSE"), ("source", "mbedtls", "debian/copyright")],
    },
    {
        "name": "libssh",
        "title": "libssh",
        "license": "LGPL-2.1 or later, some files BSD-2-Clause",
        "inputs": [r"(^|/)libssh\.a$"],
        "texts": [
            ("source", "libssh", "COPYING"),
            ("source", "libssh", "BSD"),
            ("source", "libssh", "debian/copyright"),
        ],
    },
    {
        "name": "zlib",
        "title": "zlib",
        "license": "Zlib",
        "inputs": [r"^/usr/x86_64-w64-mingw32/lib/libz\.a$"],
        "texts": [("doc", "libz-mingw-w64-dev")],
    },
    {
        "name": "gcc-runtime-windows",
        "title": "GCC's runtime for Windows: libstdc++, libgcc",
        "license": "GPL-3.0 with the GCC Runtime Library Exception 3.1",
        "inputs": [r"^/usr/lib/gcc/x86_64-w64-mingw32/"],
        "texts": [("doc", "g++-mingw-w64-x86-64-posix"), ("common", "GPL-3")],
    },
    {
        "name": "mingw-w64",
        "title": "the mingw-w64 runtime: C start-up, winpthreads, Windows import libraries",
        "license": "ZPL-2.1, MIT and public domain",
        # with the delay-import libraries the build makes from mingw-w64's import libraries (the
        # link names their folder relative to the build folder)
        "inputs": [r"^/usr/x86_64-w64-mingw32/lib/", r"(^|/)delay-load/lib[a-z0-9_]+\.a$"],
        "texts": [("doc", "mingw-w64-x86-64-dev")],
    },
    {
        "name": "gcc-runtime",
        "title": "GCC's runtime: libstdc++, libgcc",
        "license": "GPL-3.0 with the GCC Runtime Library Exception 3.1",
        "inputs": [r"^/usr/lib/gcc/x86_64-linux-gnu/"],
        "texts": [("doc", "libstdc++-12-dev"), ("common", "GPL-3")],
    },
    {
        "name": "glibc",
        "title": "the GNU C Library's start-up files",
        "license": "LGPL-2.1 with a linking exception",
        "inputs": [r"^/usr/lib/x86_64-linux-gnu/(Scrt1|crt1|crti|crtn)\.o$",
                   r"^/usr/lib/x86_64-linux-gnu/libc_nonshared\.a$"],
        "texts": [("doc", "libc6-dev")],
    },
    {
        "name": "shared system libraries",
        "inputs": [r"^/(usr/)?lib(64)?/[^()]*\.so(\.[0-9]+)*$"],
        "texts": [],
    },
    {
        "name": "the program's own objects",
        # "dll stuff" is the linker's name for the import tables it makes itself.
        "inputs": [r"(^|/)CMakeFiles/velmora[a-z_-]*\.dir/", r"\.rc\.res$", r"^dll stuff$"],
        "texts": [],
    },
]

RULE = "-" * 79


def map_inputs(map_text):
    """The files the link took code from: archives with at least one member used, and objects."""
    inputs = set()
    section = None
    for line in map_text.splitlines():
        if line.startswith("Archive member included"):
            section = "archives"
            continue
        if line.startswith("Linker script and memory map"):
            section = "load"
            continue
        if section == "archives" and line[:1].isupper():
            # Any other section (as-needed libraries, merged properties, discarded sections...)
            section = None
        if section == "archives":
            match = re.match(r"^(\S+?\.a)\(", line)
            if match:
                inputs.add(match.group(1))
        elif section == "load":
            match = re.match(r"^LOAD (.+)$", line)
            if match and not match.group(1).endswith(".a"):
                inputs.add(match.group(1))
    return {os.path.normpath(path) for path in inputs}


def libraries_of(inputs):
    """Rows of LIBRARIES that the inputs need; raises on an input no row names."""
    needed, unknown = [], []
    for path in sorted(inputs):
        row = next((r for r in LIBRARIES if any(re.search(p, path) for p in r["inputs"])), None)
        if row is None:
            unknown.append(path)
        elif row not in needed:
            needed.append(row)
    if unknown:
        raise SystemExit("licenses.py: the link map names files of no known library (add them to "
                         "LIBRARIES in packaging/licenses.py with their licence):\n  " +
                         "\n  ".join(unknown))
    return [row for row in LIBRARIES if row in needed and row["texts"]]


def package_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], check=True,
                          capture_output=True, text=True).stdout


def source_dir(sources, name):
    """The unpacked tree of source package NAME and its version, from its .dsc file's name."""
    dsc = glob.glob(os.path.join(sources, name + "_*.dsc"))
    trees = [d for d in glob.glob(os.path.join(sources, name + "-*")) if os.path.isdir(d)]
    if len(dsc) != 1 or len(trees) != 1:
        raise SystemExit(f"licenses.py: no single source package {name} in {sources}")
    version = os.path.basename(dsc[0])[len(name) + 1:-len(".dsc")]
    return trees[0], version


def read_text(source, sources):
    """(label naming where the text came from, the text)."""
    kind = source[0]
    if kind == "doc":
        path = f"/usr/share/doc/{source[1]}/copyright"
        label = f"Debian package {source[1]} {package_version(source[1])}: {path}"
    elif kind == "source":
        tree, version = source_dir(sources, source[1])
        path = os.path.join(tree, source[2])
        label = f"Debian source package {source[1]} {version}: {source[2]}"
    else:
        path = f"/usr/share/common-licenses/{source[1]}"
        label = f"Debian package base-files {package_version('base-files')}: {path}"
    with open(path, encoding="utf-8", errors="replace") as f:
        return label, f.read()


def library_text(row, sources):
    parts = [f"{row['name']}: {row['title']}\nLicence: {row['license']}\n"]
    for label, text in (read_text(s, sources) for s in row["texts"]):
        parts.append(f"{RULE}\nFrom {label}\n{RULE}\n{text.rstrip()}\n")
    return "\n".join(parts)


def write(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def collect(args):
    with open(args.map, encoding="utf-8", errors="replace") as f:
        rows = libraries_of(map_inputs(f.read()))
    if args.out:
        index = ["The libraries compiled into velmora-helper.exe and their licences. Each file",
                 "holds the licence and copyright lines of one library, taken from the Debian",
                 "source or package that was built.", ""]
        for row in rows:
            write(os.path.join(args.out, row["name"] + ".txt"), library_text(row, args.sources))
            index.append(f"{row['name'] + '.txt':24} {row['title']}: {row['license']}")
        write(os.path.join(args.out, "README.txt"), "\n".join(index) + "\n")
    if args.copyright:
        head = ("Velmora Setup Helper\n\n"
                "The libraries compiled into /usr/bin/velmora-helper, each with its licence and\n"
                "copyright lines from the Debian source or package that was built. The shared C\n"
                "library, libcurl and libssh come from their own packages.\n")
        sections = [head] + [f"{RULE}\n{library_text(row, args.sources)}" for row in rows]
        write(args.copyright, "\n".join(sections))


def package_texts(package):
    """The licence texts in a package, by library name."""
    texts = {}
    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as z:
            for name in z.namelist():
                match = re.match(r"^(?:[^/]+/)?licenses/([^/]+)\.txt$", name)
                if match:
                    texts[match.group(1)] = z.read(name).decode("utf-8", "replace")
        return texts
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", package], check=True,
                          capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        member = tar.extractfile("./usr/share/doc/velmora-helper/copyright")
        copyright_text = member.read().decode("utf-8", "replace")
    for section in copyright_text.split(RULE + "\n")[1:]:
        name = section.split(":", 1)[0]
        texts[name] = section
    return texts


def check(args):
    with open(args.map, encoding="utf-8", errors="replace") as f:
        rows = libraries_of(map_inputs(f.read()))
    texts = package_texts(args.package)
    missing = [r["name"] for r in rows if "Licence: " not in texts.get(r["name"], "")]
    if missing:
        raise SystemExit(f"licenses.py: {args.package} lacks the licence of: {', '.join(missing)}")
    print(f"licenses.py: {os.path.basename(args.package)} carries the licences of "
          f"{', '.join(r['name'] for r in rows)}")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("collect")
    c.add_argument("--map", required=True)
    c.add_argument("--sources", required=True)
    c.add_argument("--out")
    c.add_argument("--copyright")
    k = sub.add_parser("check")
    k.add_argument("--map", required=True)
    k.add_argument("--package", required=True)
    args = parser.parse_args()
    collect(args) if args.command == "collect" else check(args)


if __name__ == "__main__":
    sys.exit(main())
