"""Reads the console log of a real-kernel guest run (see run-case): each
line starts with the host's time ("HH:MM:SS.mmm | "), and the guest's /init
prints what the checks read between "@@@ begin NAME" and "@@@ end NAME"
lines."""
import os
import re

HOST_STAMP = re.compile(r"^\d\d:\d\d:\d\d\.\d\d\d \| ")


def read_console(path):
    """The console's lines without the host's time."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return [HOST_STAMP.sub("", raw.rstrip("\n"), count=1) for raw in f]


def sections(lines):
    """The sections' bodies by name."""
    found, name, body = {}, None, []
    for line in lines:
        if name is None and line.startswith("@@@ begin "):
            name, body = line[len("@@@ begin "):], []
        elif name is not None and line == "@@@ end " + name:
            found[name] = body
            name = None
        elif name is not None:
            body.append(line)
    return found


def junit_sleeps(xml_text):
    """quorvel-report's JUnit file: {sleep number: (verdict, reason)} of
    every sleep; a passed sleep's reason is the first line of its output,
    where the report puts its reason and notes."""
    import xml.etree.ElementTree as ET

    sleeps = {}
    for case in ET.fromstring(xml_text).iter("testcase"):
        name = case.get("name", "")
        if not name.startswith("sleep-"):
            continue
        failure, skipped, out = case.find("failure"), case.find("skipped"), case.find("system-out")
        if failure is not None:
            verdict, reason = "FAIL", failure.get("message", "")
        elif skipped is not None:
            verdict, reason = "UNKNOWN", skipped.get("message", "")
        else:
            verdict, reason = "PASS", (out.text or "").split("\n", 1)[0] if out is not None else ""
        sleeps[int(name[len("sleep-"):])] = (verdict, reason)
    return sleeps


CLASSES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "report", "captures",
                            "failure-classes.txt")


def failure_class(verdict, reason):
    """A failed sleep's class by the reason's first match in the table of
    tests/report/captures/failure-classes.txt ("other" when none matches);
    nothing for a sleep that did not fail."""
    if verdict != "FAIL":
        return ""
    with open(CLASSES_FILE, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or "\t" not in line:
                continue
            name, pattern = line.rstrip("\n").split("\t", 1)
            if re.search(pattern, reason):
                return name
    return "other"
