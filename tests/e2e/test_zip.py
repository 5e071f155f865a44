#!/usr/bin/env python3
"""Tests of a Windows zip as a player opens it: what it holds, and text files
that Notepad shows as lines on every Windows (plain ASCII, CR LF line ends;
the two .txt files no wider than 78 columns, the README without markup).

    test_zip.py --zip horlo-VERSION-win64.zip --version VERSION [unittest options]
"""

import argparse
import re
import sys
import unittest
import zipfile

ZIP = VERSION = None
TEXTS = ("README.txt", "LICENSE.txt", "Tribes with Horlo.cmd")
WIDTH = 78
# What Markdown or another markup would leave for Notepad to show.
MARKUP = re.compile(rb"`|\*\*|\]\(|^#|^\|", re.MULTILINE)


class Zip(unittest.TestCase):

    def setUp(self):
        with zipfile.ZipFile(ZIP) as archive:
            self.entries = {info.filename: archive.read(info) for info in archive.infolist()}

    def test_holds_the_exe_the_launcher_and_two_texts(self):
        self.assertEqual(sorted(self.entries), sorted(("horlo.exe",) + TEXTS))

    def test_texts_are_ascii_lines_with_cr_lf_that_notepad_shows(self):
        for name in TEXTS:
            with self.subTest(name):
                data = self.entries[name]
                self.assertTrue(data.endswith(b"\r\n"), "no line end after the last line")
                self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), "a line end without CR")
                self.assertEqual(data.count(b"\r"), data.count(b"\r\n"), "a CR without LF")
                lines = data[:-2].split(b"\r\n")
                for number, line in enumerate(lines, 1):
                    where = f"line {number}: {line!r}"
                    self.assertRegex(line, rb"^[\x20-\x7e]*$", where)  # no tab, no byte above 127
                    if name.endswith(".txt"):
                        self.assertLessEqual(len(line), WIDTH, where)
                    self.assertEqual(line, line.rstrip(), where)

    def test_the_readme_is_for_players_and_carries_no_markup(self):
        readme = self.entries["README.txt"]
        self.assertTrue(readme.startswith(f"Horlo {VERSION}: ".encode()), readme[:80])
        self.assertNotRegex(readme, rb"@[A-Z_]+@", "a placeholder was left in")
        self.assertIsNone(MARKUP.search(readme), MARKUP.search(readme))
        for name in (f"horlo-{VERSION}-win32.zip", f"horlo-{VERSION}-win64.zip",
                     b"certutil -hashfile", b"SHA256SUMS", b"LICENSE.txt"):
            self.assertIn(name if isinstance(name, bytes) else name.encode(), readme)
        # The texts the program prints, which the README explains.
        for text in (b"Horlo started at: ", b"ERROR: Unable to open QVSTimeLog.cs!",
                     b"WARNING: Unable to write QVSTimeLog.cs!",
                     b"* Application must be run from the \\Tribes\\ directory."):
            self.assertIn(text, readme)

    def test_the_launcher_names_the_readme_that_ships(self):
        launcher = self.entries["Tribes with Horlo.cmd"]
        self.assertIn(b"README.txt", launcher)
        self.assertNotIn(b"README.md", launcher)


def main():
    global ZIP, VERSION
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--zip", required=True)
    parser.add_argument("--version", required=True)
    ours, rest = parser.parse_known_args()
    ZIP, VERSION = ours.zip, ours.version
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
