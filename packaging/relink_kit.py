#!/usr/bin/env python3
"""relink_kit.py BUILD_DIR SOURCES_DIR KIT_DIR: what a user needs to link the Windows program
again with a libssh of their own, as the LGPL 2.1 asks of a program linked with it statically.

The kit holds the program's own objects and static libraries, every other static library of the
link, libssh.a in a folder of its own, libssh's Debian source package and link.sh: the link
command of the release, read from the build, with every input pointing into the kit. Run with
the libssh.a that came with it, link.sh gives back the very same velmora-helper.exe.
"""

import glob
import os
import re
import shlex
import shutil
import subprocess
import sys

PROGRAM = "velmora-helper.exe"


def link_command(build):
    commands = subprocess.run(["ninja", "-C", build, "-t", "commands", PROGRAM], check=True,
                              capture_output=True, text=True).stdout.strip().splitlines()
    link = commands[-1]
    link = re.sub(r"^(cd \S+ && )?: && ", "", link)
    link = re.sub(r" && :$", "", link)
    return shlex.split(link)


def main():
    build, sources, kit = sys.argv[1:4]
    if os.path.exists(kit):
        shutil.rmtree(kit)
    os.makedirs(os.path.join(kit, "objects"))
    os.makedirs(os.path.join(kit, "libssh"))
    words = link_command(build)
    args, taken = [], {}
    for word in words[1:]:
        if word.startswith(("-Wl,-Map=", "-Wl,--out-implib,")):
            continue  # a report of the release's link, and an import library no one uses
        searched = os.path.join(build, word[2:]) if word.startswith("-L") else ""
        if searched and os.path.realpath(searched).startswith(os.path.realpath(build) + os.sep):
            # libraries the build made, such as the delay-import libraries of system DLLs; the
            # linker orders import tables by the libraries' paths, so the kit names the folder
            # as the build did (relative to where the link runs)
            folder = os.path.relpath(os.path.realpath(searched), os.path.realpath(build))
            if folder != word[2:].rstrip("/"):
                raise SystemExit(f"relink_kit.py: {word} is not relative to the build folder")
            shutil.copytree(searched, os.path.join(kit, folder),
                            ignore=lambda d, names: [n for n in names if not n.endswith(".a")])
            args.append(word)
            continue
        path = word if os.path.isabs(word) else os.path.join(build, word)
        if re.search(r"\.(a|obj|o|res)$", word) and os.path.isfile(path):
            name = os.path.basename(word)
            folder = "libssh" if name == "libssh.a" else "objects"
            if taken.setdefault(name, path) != path:
                raise SystemExit(f"relink_kit.py: two inputs named {name}")
            shutil.copyfile(path, os.path.join(kit, folder, name))
            word = f"{folder}/{name}"
        args.append(word)
    compiler = os.path.basename(words[0])
    script = (
        "#!/bin/sh\n"
        "# Links velmora-helper.exe again from the objects in this kit. To use another libssh,\n"
        "# put its static library (built with mingw-w64 for x86_64, as libssh's source in\n"
        "# libssh/source builds it) at libssh/libssh.a first. CXX names the compiler driver.\n"
        "set -e\n"
        'cd "$(dirname "$0")"\n'
        f'"${{CXX:-{compiler}}}" ' + " ".join(shlex.quote(a) for a in args) + "\n")
    with open(os.path.join(kit, "link.sh"), "w") as f:
        f.write(script)
    os.chmod(os.path.join(kit, "link.sh"), 0o755)
    source = os.path.join(kit, "libssh", "source")
    os.makedirs(source)
    for path in sorted(glob.glob(os.path.join(sources, "libssh_*"))):
        shutil.copyfile(path, os.path.join(source, os.path.basename(path)))
    if not glob.glob(os.path.join(source, "*.dsc")):
        raise SystemExit(f"relink_kit.py: no libssh source package in {sources}")


if __name__ == "__main__":
    main()
