"""Reads the console log of a real-kernel guest run (see run-case): each
line starts with the host's time ("HH:MM:SS.mmm | "), and the guest's /init
prints what the checks read between "@@@ begin NAME" and "@@@ end NAME"
lines."""
import collections
import re

HOST_STAMP = re.compile(r"^(\d\d):(\d\d):(\d\d\.\d\d\d) \| ")


def day_seconds():
    """A reader of a log's times of day as seconds that go on past midnight:
    a time more than half a day before the last one is the next day's."""
    state = {"last": None, "days": 0}

    def seconds(h, m, sec):
        t = int(h) * 3600 + int(m) * 60 + float(sec)
        if state["last"] is not None and t + state["days"] * 86400 < state["last"] - 43200:
            state["days"] += 1
        state["last"] = t + state["days"] * 86400
        return state["last"]
    return seconds


def read_stamped_console(path):
    """The console's lines as (the host's time in seconds from the run's
    first day, line); a line without a stamp gets None."""
    out = []
    seconds = day_seconds()
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            m = HOST_STAMP.match(line)
            if m:
                out.append((seconds(m.group(1), m.group(2), m.group(3)), line[m.end():]))
            else:
                out.append((None, line))
    return out


def read_console(path):
    """The console's lines without the host's time."""
    return [line for _, line in read_stamped_console(path)]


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


# The sections the guest prints before its run: the board check's.
BEFORE_RUN = ("@@@ begin check", "@@@ begin check.status")
CHECK_LINE = re.compile(r"^(ok|warn|FAIL) +(\S.*?)  +(.*)$")
KERNEL_LINE = re.compile(r"^\[ *\d+\.\d+\]")


def board_check_problems(got, expected_fails=()):
    """What is wrong with the guest's quorvel-report --check before its run
    (the check and check.status sections): its exit status must be 1 with
    exactly the items of expected_fails FAIL, or 0 with none; every line it
    prints must be a check's line or its result line."""
    problems = []
    if "check" not in got or not got.get("check.status"):
        return ["the guest printed no check or check.status section"]
    lines = got["check"]
    failed = []
    for line in lines[:-1]:
        if KERNEL_LINE.match(line):
            continue  # the kernel's console between the check's lines
        m = CHECK_LINE.match(line)
        if not m:
            problems.append("not a line of --check: %r" % line)
        elif m.group(1) == "FAIL":
            failed.append(m.group(2).strip())
    if not lines or not lines[-1].startswith("result: "):
        problems.append("--check printed no result line")
    status = got["check.status"][0]
    expected_status = "1" if expected_fails else "0"
    if status != expected_status:
        problems.append("quorvel-report --check exited with status %s, not %s" % (status, expected_status))
    if sorted(failed) != sorted(expected_fails):
        problems.append("--check failed %s, expected %s" % (failed or "nothing", list(expected_fails) or "nothing"))
    return problems


class Sleep(collections.namedtuple("Sleep", "verdict failure reason")):
    """A sleep of quorvel-report's JUnit file: its verdict, its failure
    class (the failure's type, as the report decided it; "" for a sleep
    that did not fail) and its reason."""


def junit_sleeps(xml_text):
    """quorvel-report's JUnit file: {sleep number: Sleep} of every sleep; a
    passed sleep's reason is the first line of its output, where the report
    puts its reason and notes."""
    import xml.etree.ElementTree as ET

    sleeps = {}
    for case in ET.fromstring(xml_text).iter("testcase"):
        name = case.get("name", "")
        if not name.startswith("sleep-"):
            continue
        failure, skipped, out = case.find("failure"), case.find("skipped"), case.find("system-out")
        if failure is not None:
            sleep = Sleep("FAIL", failure.get("type", ""), failure.get("message", ""))
        elif skipped is not None:
            sleep = Sleep("UNKNOWN", "", skipped.get("message", ""))
        else:
            sleep = Sleep("PASS", "", (out.text or "").split("\n", 1)[0] if out is not None else "")
        sleeps[int(name[len("sleep-"):])] = sleep
    return sleeps


# What a live verdict says the machine did in the sleep phase, by the
# report's class of a failed sleep: it went down (a passed sleep too), or it
# never did ("other" is a suspend that failed with no device named, or no
# suspend attempt at all). A counter's failure says neither.
SLEPT_CLASSES = ("woke late", "woke early", "resume error", "slept shallow")
NOT_SLEPT_CLASSES = ("did not sleep", "refused", "aborted", "other")
# The time in suspend a passed sleep's reason gives.
SUSPENDED = re.compile(r"^(\d+\.\d+) s in suspend")


def went_down(sleep):
    """Whether the machine went down in the sleep by its verdict: True, False
    or None (the verdict does not say)."""
    if sleep.verdict == "PASS" or sleep.failure in SLEPT_CLASSES:
        return True
    if sleep.verdict == "FAIL" and sleep.failure in NOT_SLEPT_CLASSES:
        return False
    return None


def described(sleep):
    """A failed sleep's class in brackets after a space; "" for another."""
    return " (%s)" % sleep.failure if sleep.failure else ""


def suspended_s(sleep):
    """The time in suspend a passed sleep's reason gives, or None."""
    m = SUSPENDED.search(sleep.reason) if sleep.verdict == "PASS" else None
    return float(m.group(1)) if m else None


def qmp_sleeps(path):
    """qemu's S3 sleeps from qmp-events' log: [(SUSPEND time, WAKEUP time or
    None)], in the console's seconds (the run's first day's, on past
    midnight)."""
    out = []
    seconds = day_seconds()
    with open(path) as f:
        for line in f:
            when, _, event = line.strip().partition(" ")
            t = seconds(*when.split(":"))
            if event == "SUSPEND":
                out.append([t, None])
            elif event == "WAKEUP" and out and out[-1][1] is None:
                out[-1][1] = t
    return [tuple(s) for s in out]


def qmp_disagreements(console, sleeps, qmp, tolerance_s=1.0):
    """Where the live verdicts of a run disagree with qemu's events. console
    is read_stamped_console's lines, sleeps junit_sleeps' verdicts, qmp
    qmp_sleeps' list. Sleep K's phase runs on the console from its start to
    the next one's (the last to the first section after the run, where the
    guest's run is over); a phase starts at quorvel's "status:(sleep)" line, or where the
    console carries the kernel's suspend lines (loglevel 7, the run's output
    slowed to a UART's speed: quorvel's lines come late) at the kernel's
    "PM: suspend entry", one per sleep phase (a refused attempt prints one
    too). A sleep
    whose verdict says it went down must have had exactly one S3 in it, as
    long as the report's time in suspend where it gives one; one that says
    it did not, none. The tolerance is the CMOS clock's second: without a
    clock source that runs through S3 the kernel adds the time suspended to
    CLOCK_BOOTTIME from the RTC's whole seconds (measured: up to 0.62 s off
    qemu's SUSPEND to WAKEUP). Returns the problems and a line per sleep."""
    run = console[:next((i for i, (_, line) in enumerate(console)
                         if line.startswith("@@@ begin ") and line not in BEFORE_RUN), len(console))]
    mark = "PM: suspend entry" if any("PM: suspend entry" in line for _, line in run) else "-D- status:(sleep)"
    starts = [t for t, line in run if t is not None and mark in line]
    problems, lines = [], []
    for k, sleep in sorted(sleeps.items()):
        if k > len(starts):
            problems.append("sleep %d: no status:(sleep) line on the console" % k)
            continue
        begin = starts[k - 1]
        end = starts[k] if k < len(starts) else (run[-1][0] if run and run[-1][0] else float("inf"))
        inside = [(a, b) for a, b in qmp if begin <= a < end]
        shown = ", ".join("%.3f s" % (b - a) if b else "no WAKEUP" for a, b in inside) or "none"
        lines.append("sleep %d: %s%s %s; qemu's S3: %s" % (k, sleep.verdict, described(sleep), sleep.reason, shown))
        down, suspended = went_down(sleep), suspended_s(sleep)
        if down:
            if len(inside) != 1 or inside[0][1] is None:
                problems.append("sleep %d: %s%s \"%s\", but qemu saw %d S3 sleep(s) with a wake-up"
                                % (k, sleep.verdict, described(sleep), sleep.reason, len(inside)))
            elif suspended is not None and abs(suspended - (inside[0][1] - inside[0][0])) > tolerance_s:
                problems.append("sleep %d: %.2f s in suspend by the report, %.3f s in S3 by qemu"
                                % (k, suspended, inside[0][1] - inside[0][0]))
        elif down is False and inside:
            problems.append("sleep %d: FAIL (%s) \"%s\", but qemu saw the machine in S3 for %s"
                            % (k, sleep.failure, sleep.reason, shown))
    return problems, lines


def frozen_clock_sleeps(samples, least_s=0.5):
    """The guest's clock samples ("<BOOTTIME s> <MONOTONIC ns>" lines, one
    a second) in the sleeps that froze timekeeping: the growth of BOOTTIME
    minus MONOTONIC between two samples, where it grew by least_s or more
    (user space, the sampler too, is frozen through the sleep)."""
    parted = [float(m.group(1)) - int(m.group(2)) / 1e9
              for m in (re.match(r"^(\d+\.\d+) (\d+)$", line) for line in samples) if m]
    return [b - a for a, b in zip(parted, parted[1:]) if b - a >= least_s]


def clock_disagreements(sleeps, frozen, tolerance_s=1.0):
    """Where the live verdicts of a run disagree with the frozen clock:
    every sleep whose verdict says it went down must be one of the frozen
    spans (in order), as long as the report's time in suspend where it
    gives one (within the RTC's whole second); one that says it did not, none.
    sleeps is junit_sleeps' verdicts, frozen frozen_clock_sleeps' spans.
    Returns the problems and a line per sleep."""
    problems, lines = [], []
    down = [k for k, sleep in sorted(sleeps.items()) if went_down(sleep)]
    for i, k in enumerate(down):
        span = frozen[i] if i < len(frozen) else None
        suspended = suspended_s(sleeps[k])
        lines.append("sleep %d: %s; frozen clock: %s" % (k, sleeps[k].reason, "%.3f s" % span if span else "none"))
        if span is not None and suspended is not None and abs(suspended - span) > tolerance_s:
            problems.append("sleep %d: %.2f s in suspend by the report, %.3f s of frozen clock" % (k, suspended, span))
    if len(frozen) != len(down):
        problems.append("%d sleep(s) froze the clock (%s), %d went down by the live report (%s)"
                        % (len(frozen), ", ".join("%.3f s" % f for f in frozen), len(down),
                           ", ".join(str(k) for k in down)))
    return problems, lines
