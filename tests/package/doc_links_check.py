#!/usr/bin/env python3
"""Check that every relative link of the project's documentation leads somewhere.

doc_links_check.py ROOT [FILE...] reads ROOT/README.md, ROOT/docs/*.md and each FILE (relative to
ROOT). A link [text](path#anchor) must name a file or directory that exists, relative to the file
that holds it, and an anchor must be the anchor of a heading in the Markdown file it names, as a
Markdown renderer makes it from the heading's text. Links in code (fenced blocks and inline spans)
are text, not links, and links with a scheme (https:, mailto:) are not checked. Each broken link is
printed as FILE:LINE: what is wrong; the exit status is 1 when there is one, else 0.
"""
import glob
import os
import re
import sys

FENCE = re.compile(r"^ {0,3}(```|~~~).*?^ {0,3}\1[^\n]*$", re.M | re.S)
CODE_SPAN = re.compile(r"`[^`]*`")
LINK = re.compile(r"!?\[([^\]]*)\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^ {0,3}#{1,6}[ \t]+(.*?)[ \t#]*$", re.M)
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def blanked(text, pattern):
    """The text with every match of pattern turned into spaces, line ends kept, so that offsets
    and line numbers stay those of the file."""
    return pattern.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def prose(text):
    """The text without its code: what a renderer reads links and headings from."""
    return blanked(blanked(text, FENCE), CODE_SPAN)


def slug(heading):
    """A heading's anchor: its text without link targets and marks, lower case, every character
    but letters, digits, '-', '_' and spaces dropped, and each space a '-'."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def anchors(path):
    """The anchors of a Markdown file's headings; a repeated one gets -1, -2, ... as renderers do."""
    seen, result = {}, set()
    with open(path, encoding="utf-8") as f:
        text = blanked(f.read(), FENCE)
    for match in HEADING.finditer(text):
        base = slug(match.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def broken_links(path, root):
    """(line, message) for each relative link of the file that leads nowhere."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    here = os.path.dirname(path)
    for match in LINK.finditer(prose(text)):
        target = match.group(2)
        if SCHEME.match(target):
            continue
        line = text.count("\n", 0, match.start()) + 1
        file_part, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(here, file_part)) if file_part else path
        if not os.path.exists(dest):
            yield line, f"{target}: no such file {os.path.relpath(dest, root)}"
        elif anchor and not dest.endswith(".md"):
            yield line, f"{target}: an anchor into {os.path.relpath(dest, root)}, which has no headings"
        elif anchor and anchor not in anchors(dest):
            yield line, f"{target}: no heading #{anchor} in {os.path.relpath(dest, root)}"


def main(argv):
    if len(argv) < 2:
        print("usage: doc_links_check.py ROOT [FILE...]", file=sys.stderr)
        return 2
    root = argv[1]
    files = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    files += [os.path.join(root, name) for name in argv[2:]]
    faults = 0
    for path in files:
        for line, message in broken_links(path, root):
            print(f"{os.path.relpath(path, root)}:{line}: {message}")
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
