#!/usr/bin/env python3
"""Every relative link in README.md and docs/*.md leads somewhere: to a file
or folder of the repository, and where it names a heading (#...) of a
Markdown page, to a heading of that page, as GitHub makes their anchors.

    test_docs.py [unittest options]
"""

import glob
import os
import re
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
LINK = re.compile(r"\]\(([^)\s]+)\)")
CODE = re.compile(r"```.*?```|`[^`\n]*`", re.S)


def anchors(page):
    """The anchors of a Markdown page's headings: lower case, punctuation
    dropped, spaces as hyphens."""
    with open(page, encoding="utf-8") as f:
        headings = re.findall(r"^#+ (.*)$", CODE.sub("", f.read()), re.M)
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
            for heading in headings}


class Links(unittest.TestCase):

    def test_every_relative_link_resolves(self):
        pages = [os.path.join(ROOT, "README.md"), *glob.glob(os.path.join(ROOT, "docs", "*.md"))]
        checked = 0
        for page in pages:
            with open(page, encoding="utf-8") as f:
                text = CODE.sub("", f.read())
            for target in LINK.findall(text):
                if re.match(r"[a-z]+:", target):
                    continue  # a web address
                path, _, anchor = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                with self.subTest(page=os.path.relpath(page, ROOT), link=target):
                    self.assertTrue(os.path.exists(resolved), f"no {resolved}")
                    if anchor:
                        self.assertIn(anchor, anchors(resolved))
                checked += 1
        self.assertGreater(checked, 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
