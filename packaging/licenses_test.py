#!/usr/bin/env python3
"""Tests of licenses.py against small link maps and packages made here."""

import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import licenses  # noqa: E402

# The shape of GNU ld's map: archive members with the file that pulled them in (on the same line
# or the next), the as-needed section, then the LOAD lines of every input.
MAP = """\
Archive member included to satisfy reference by file (symbol)

src/service/libvelmora_service.a(app.cpp.obj)
                              CMakeFiles/velmora-helper.dir/src/main.cpp.obj (buildRouteTable)
/cache/prefix/lib/libre2.a(re2.cc.obj)
                              src/service/libvelmora_service.a(setup_link.cpp.obj) (re2::RE2::RE2)
/cache/prefix/lib/libssh.a(session.c.obj)  src/sshpush/libvelmora_sshpush.a(push.cpp.obj) (ssh_new)
/usr/lib/gcc/x86_64-w64-mingw32/12-posix/../../../../x86_64-w64-mingw32/lib/libz.a(inflate.o)
                              /cache/prefix/lib/libssh.a(gzip.c.obj) (inflate)

As-needed library included to satisfy reference by file (symbol)

libc.so.6                     /usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.a (unrelated.a(x.o))

Merging program properties

Removed property 0xc0000002 to merge /a/crt1.o (not found) and /b/libmystery.a(x.o)

Linker script and memory map

START GROUP
LOAD /usr/lib/gcc/x86_64-w64-mingw32/12-posix/../../../../x86_64-w64-mingw32/lib/crt2.o
LOAD CMakeFiles/velmora-helper.dir/src/main.cpp.obj
LOAD /cache/prefix/lib/libcurl.a
END GROUP
"""


class MapTest(unittest.TestCase):
    def test_reads_used_archives_and_objects_only(self):
        self.assertEqual(licenses.map_inputs(MAP), {
            "src/service/libvelmora_service.a",
            "/cache/prefix/lib/libre2.a",
            "/cache/prefix/lib/libssh.a",
            "/usr/x86_64-w64-mingw32/lib/libz.a",
            "/usr/x86_64-w64-mingw32/lib/crt2.o",
            "CMakeFiles/velmora-helper.dir/src/main.cpp.obj",
        })  # libcurl.a was searched but gave nothing; the other sections name no input

    def test_libraries_that_need_a_licence(self):
        names = [r["name"] for r in licenses.libraries_of(licenses.map_inputs(MAP))]
        self.assertEqual(names, ["boost", "re2", "libssh", "zlib", "mingw-w64"])

    def test_delay_import_libraries_are_mingw_w64s(self):
        for path in ["delay-load/libbcrypt.a", "/build/delay-load/libmswsock.a"]:
            with self.subTest(path=path):
                names = [r["name"] for r in licenses.libraries_of({path})]
                self.assertEqual(names, ["mingw-w64"])

    def test_an_input_of_no_known_library_stops_the_release(self):
        for path in ["/usr/lib/x86_64-linux-gnu/libidn2.a", "/opt/x/libssh.a.bak", "foo.o"]:
            with self.subTest(path=path), self.assertRaises(SystemExit) as stop:
                licenses.libraries_of({"/cache/prefix/lib/libre2.a", path})
            self.assertIn(path, str(stop.exception))


class PackageTest(unittest.TestCase):
    """check passes only when the package holds a text for every library the map needs."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.map = os.path.join(self.dir.name, "program.map")
        with open(self.map, "w") as f:
            f.write(MAP)

    def check(self, package):
        args = type("Args", (), {"map": self.map, "package": package})
        licenses.check(args)

    def zip_with(self, names):
        path = os.path.join(tempfile.mkdtemp(dir=self.dir.name), "program.zip")
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("velmora-helper.exe", b"MZ")
            for name in names:
                z.writestr(f"licenses/{name}.txt", f"{name}: x\nLicence: y\n")
        return path

    def deb_with(self, names):
        work = tempfile.mkdtemp(dir=self.dir.name)
        root = os.path.join(work, "deb")
        doc = os.path.join(root, "usr/share/doc/velmora-helper")
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(doc)
        with open(os.path.join(root, "DEBIAN/control"), "w") as f:
            f.write("Package: velmora-helper\nVersion: 1\nArchitecture: all\n"
                    "Maintainer: t <t@example.org>\nDescription: t\n")
        with open(os.path.join(doc, "copyright"), "w") as f:
            f.write("head\n" + "".join(f"{licenses.RULE}\n{n}: x\nLicence: y\n" for n in names))
        path = os.path.join(work, "program.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", root, path], check=True,
                       capture_output=True)
        return path

    def test_every_library_needs_its_text(self):
        complete = ["boost", "re2", "libssh", "zlib", "mingw-w64"]
        for make in (self.zip_with, self.deb_with):
            with self.subTest(package=make.__name__):
                self.check(make(complete))
                with self.assertRaisesRegex(SystemExit, "lacks the licence of: libssh$"):
                    self.check(make([n for n in complete if n != "libssh"]))


if __name__ == "__main__":
    unittest.main()
