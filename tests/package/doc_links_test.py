#!/usr/bin/env python3
"""doc_links_check.py on a small tree (doc_links_fixture/) whose links are good, broken, or no
links at all: it names exactly the broken ones, each at its line, and fails."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "doc_links_fixture")

EXPECTED = [
    "README.md:17: docs/missing.md: no such file docs/missing.md",
    "README.md:17: docs/topic.md#no-such-heading: no heading #no-such-heading in docs/topic.md",
    "README.md:18: #usage-2: no heading #usage-2 in README.md",
    "README.md:18: docs/notes.txt#L3: an anchor into docs/notes.txt, which has no headings",
    "docs/topic.md:11: #not-a-heading: no heading #not-a-heading in docs/topic.md",
]


def main():
    run = subprocess.run([sys.executable, os.path.join(HERE, "doc_links_check.py"), FIXTURE],
                         capture_output=True, text=True)
    found = run.stdout.splitlines()
    faults = []
    if found != EXPECTED:
        faults.append("reported:\n  " + "\n  ".join(found) + "\nexpected:\n  " + "\n  ".join(EXPECTED))
    if run.returncode != 1:
        faults.append(f"exit status {run.returncode}, expected 1")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
