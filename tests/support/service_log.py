"""The call log of reference-pm-service --log, for the Python tools: one line
per method call the service received,

    DATE TIME.mmm sender=S dest=D path=P interface=I method=M signature=G arg=A
    [locks[A]=N] total=N screen=on|off sleeps=N reply=return|none|error:NAME

with values %-escaped (%XX). The C++ tests read it with parse_service_log
(tests/support/service_log.h)."""

import datetime
import re

_ESCAPE = re.compile(r"%([0-9A-Fa-f]{2})")


def _unescape(text):
    return _ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), text)


class Call:
    """One line of the log."""

    def __init__(self, line):
        date, clock, rest = line.rstrip("\n").split(" ", 2)
        self.time = date + " " + clock
        self.when = datetime.datetime.strptime(self.time, "%Y-%m-%d %H:%M:%S.%f")
        self.fields = {}
        for word in rest.split():
            key, eq, value = word.partition("=")
            if not eq:
                raise ValueError("bad field %r in service log line: %s" % (word, line))
            self.fields[key] = _unescape(value)
        self.method = self.fields.get("method", "")
        self.reply = self.fields.get("reply", "")
        if not self.method or "screen" not in self.fields or not self.reply:
            raise ValueError("incomplete service log line: " + line)
        self.sender = self.fields.get("sender", "")
        self.arg = self.fields.get("arg", "")
        self.total = int(self.fields.get("total", "0"))
        self.screen = self.fields["screen"]
        self.sleeps = int(self.fields.get("sleeps", "0"))

    def timestamp(self):
        """The time of the call in seconds since the epoch (local time)."""
        return self.when.timestamp()


def parse(text):
    """The calls of a log's text; a last line without its line feed is
    still being written and is left out."""
    return [Call(line) for line in text.splitlines(keepends=True) if line.endswith("\n") and line.strip()]


def parse_lines(lines):
    """The calls of a log already split into lines (without line feeds)."""
    return [Call(line) for line in lines if line.strip()]


def read(path, offset=0):
    """The calls in the log file from byte offset on."""
    with open(path, encoding="utf-8") as f:
        f.seek(offset)
        return parse(f.read())
