#!/usr/bin/python3
"""quorvel-report's pages in a real browser: Debian's chromium, headless,
driven through the DevTools protocol (python3-websocket).

  page_test.py QUORVEL_REPORT CAPTURES OUT_DIR

Writes the page of a real capture with a resume error, a late wake-up and a
refusal, and a fleet's page with a page per board, loads each in chromium
and checks what a reader sees: no console error or exception; every failed
sleep of the run in its table; a sleep selected shows its reason and its
devices' waterfall; the bars' widths follow the phases' and callbacks'
lengths; the fleet's rows link to each board's page. A screenshot of each
page is kept in OUT_DIR (the paths are printed). Exit 77 (a skip) only
where chromium or the websocket module is not installed, saying so.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


try:
    import websocket  # python3-websocket
except ImportError:
    skip("python3-websocket is not installed (scripts/install-deps installs it)")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
if CHROMIUM is None:
    skip("no chromium on PATH (scripts/install-deps installs Debian's chromium)")


class Failure(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failure(what)


class Browser:
    """One headless chromium and one tab, spoken to over its websocket."""

    def __init__(self, profile):
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-extensions", "--remote-debugging-port=0", "--user-data-dir=" + profile,
             "--window-size=1280,900", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + 60  # a loose bound that only catches a hang
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            check(self.proc.poll() is None, "chromium exited at start-up")
            check(time.monotonic() < deadline, "chromium did not open its DevTools port")
            time.sleep(0.1)
        port = open(port_file).read().split()[0]
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json" % port))
        page = next(t for t in targets if t["type"] == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=60)
        self.next_id = 0
        self.events = []
        for domain in ("Page", "Runtime", "Log"):
            self.call(domain + ".enable")

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == self.next_id:
                check("error" not in msg, method + ": " + json.dumps(msg.get("error")))
                return msg["result"]
            self.events.append(msg)

    def wait_event(self, method):
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.events.append(json.loads(self.ws.recv()))

    def load(self, path):
        self.events.clear()
        self.call("Page.navigate", url="file://" + os.path.abspath(path))
        self.wait_event("Page.loadEventFired")

    def js(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        check("exceptionDetails" not in r, "the check's script failed: " + json.dumps(r.get("exceptionDetails")))
        return r["result"].get("value")

    def errors(self):
        """The console's errors and the uncaught exceptions since the load."""
        out = []
        for e in self.events:
            m, p = e.get("method"), e.get("params", {})
            if m == "Runtime.exceptionThrown":
                out.append(p["exceptionDetails"].get("exception", {}).get("description") or p["exceptionDetails"]["text"])
            elif m == "Runtime.consoleAPICalled" and p["type"] in ("error", "assert"):
                out.append(" ".join(str(a.get("value", a.get("description"))) for a in p["args"]))
            elif m == "Log.entryAdded" and p["entry"]["level"] == "error":
                out.append(p["entry"]["text"])
        return out

    def screenshot(self, path):
        height = self.js("document.documentElement.scrollHeight")
        self.call("Emulation.setDeviceMetricsOverride", width=1280, height=min(int(height), 6000),
                  deviceScaleFactor=1, mobile=False)
        shot = self.call("Page.captureScreenshot", format="png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        self.call("Emulation.clearDeviceMetricsOverride")
        print("screenshot: " + path)

    def close(self):
        try:
            self.ws.close()
        finally:
            self.proc.terminate()
            self.proc.wait(timeout=30)


def page_data(path):
    text = open(path, encoding="utf-8").read()
    start = text.index('<script type="application/json" id="data">') + len('<script type="application/json" id="data">')
    return json.loads(text[start:text.index("</script>", start)])


# The checks' measurements, in the page: each bar's width against its length
# at the axis' scale (a bar drawn at the 0.5 px or 1 px floor is left out).
BAR_WIDTHS = """(() => {
  const bad = [], seen = {sleep: 0, awake: 0};
  for (const svg of document.querySelectorAll("svg.timeline")) {
    const perPx = Number(svg.dataset.secondsPerPx);
    for (const r of svg.querySelectorAll("rect.sleep, rect.awake")) {
      const want = Number(r.dataset.seconds) / perPx, got = r.getBoundingClientRect().width;
      seen[r.classList.contains("sleep") ? "sleep" : "awake"]++;
      if (want >= 1 && Math.abs(got - want) > 0.6) bad.push(r.textContent + ": " + got + " px, not " + want);
    }
  }
  return {bad, seen};
})()"""

CALL_WIDTHS = """(() => {
  const bad = [];
  let calls = 0;
  for (const svg of document.querySelectorAll("svg.waterfall-side")) {
    const perPx = Number(svg.dataset.usPerPx);
    for (const r of svg.querySelectorAll("rect.call")) {
      calls++;
      const want = Number(r.dataset.usec) / perPx, got = r.getBoundingClientRect().width;
      if (want >= 1.5 && Math.abs(got - want) > 0.6) bad.push(r.dataset.device + ": " + got + " px, not " + want);
    }
  }
  return {bad, calls};
})()"""


def select_sleep(b, n):
    b.js('document.querySelector("#sleeps-0 tr[data-sleep=\\"%d\\"]").click()' % n)
    return b.js("""(() => ({
      title: document.getElementById("story-title")?.textContent,
      reason: document.getElementById("story-reason")?.textContent,
      calls: document.querySelectorAll("svg.waterfall-side rect.call").length,
      hidden: [...document.querySelectorAll("svg.waterfall-side")].reduce((n, s) => n + Number(s.dataset.hidden), 0),
      slowest: [...document.querySelectorAll("svg.waterfall-side rect.call.slowest")].map(r => r.dataset.device),
      sides: [...document.querySelectorAll("svg.waterfall-side")].map(s => s.dataset.side)}))()""")


def run_page_case(b, report, capture, out):
    page = os.path.join(out, "generic_classes_ll7.html")
    subprocess.run([report, os.path.join(capture, "serial.log"), "--html", page], stdout=subprocess.DEVNULL)
    expected = json.load(open(os.path.join(capture, "verdicts.json")))
    failed = [s["number"] for s in expected["sleeps"] if s["verdict"] == "FAIL"]
    check(len(failed) >= 3, "the capture has its three failures")
    data = page_data(page)
    b.load(page)
    check(b.errors() == [], "the run's page logs no error: %s" % b.errors())
    rows = b.js('[...document.querySelectorAll("#sleeps-0 tr")].map(r => Number(r.dataset.sleep))')
    for n in failed:
        check(n in rows, "failed sleep %d is in the table %s" % (n, rows))
    widths = b.js(BAR_WIDTHS)
    check(widths["seen"]["sleep"] == len(expected["sleeps"]), "a bar for every sleep: %s" % widths)
    check(widths["seen"]["awake"] == len(expected["sleeps"]) - 1, "a bar for every awake phase between them")
    check(widths["bad"] == [], "the bars' widths follow the phases' lengths: %s" % widths["bad"])
    # The late wake-up (6 s against 4 s asked) is drawn longer than the refusal's 4 s.
    lengths = b.js('Object.fromEntries([...document.querySelectorAll("rect.sleep")].map(r => '
                   '[r.dataset.sleep, r.getBoundingClientRect().width]))')
    check(lengths["3"] > lengths["4"] * 1.3, "sleep 3's late wake-up is drawn longer: %s" % lengths)
    marks = b.js('[...document.querySelectorAll("svg.timeline rect.mark")].map(r => Number(r.dataset.first))')
    check(sorted(marks) == sorted(failed), "every failure is marked on the time axis: %s" % marks)
    b.screenshot(os.path.join(out, "generic_classes_ll7.png"))
    for n in failed:
        story = data["runs"][0]["stories"][str(n)]
        seen = select_sleep(b, n)
        check(seen["title"].startswith("Sleep %d" % n), "sleep %d selected: %s" % (n, seen["title"]))
        check(seen["reason"] == story["reason"], "sleep %d shows its reason: %s" % (n, seen["reason"]))
        check(seen["calls"] > 0 and seen["calls"] + seen["hidden"] == len(story["spans"]),
              "sleep %d's waterfall draws or counts its %d callbacks: %d drawn, %d too short to see"
              % (n, len(story["spans"]), seen["calls"], seen["hidden"]))
        calls = b.js(CALL_WIDTHS)
        check(calls["bad"] == [], "the callbacks' widths follow their lengths: %s" % calls["bad"])
        if n == 3:
            check("qelt_slp" in seen["slowest"], "the slow resume's device is marked slowest: %s" % seen["slowest"])
            check(seen["sides"] == ["suspend", "resume"], "both sides drawn: %s" % seen["sides"])
            b.screenshot(os.path.join(out, "generic_classes_ll7-sleep-3.png"))
    # The filter by class leaves the refusal alone.
    b.js('const f = document.getElementById("filter-0"); f.value = "class:refused"; f.dispatchEvent(new Event("change"))')
    shown = b.js('[...document.querySelectorAll("#sleeps-0 tr")].filter(r => !r.hidden).map(r => Number(r.dataset.sleep))')
    check(shown == [4], "the refused filter shows sleep 4 alone: %s" % shown)
    check(b.errors() == [], "selecting and filtering logs no error: %s" % b.errors())


def fleet_case(b, report, captures, out):
    fleet_dir = os.path.join(out, "fleet")
    os.makedirs(fleet_dir, exist_ok=True)
    # A board given as its own JSON report with the page its run wrote beside it.
    json_board = os.path.join(fleet_dir, "x86-board.json")
    x86 = os.path.join(captures, "x86_refused_smp1", "serial.log")
    subprocess.run([report, x86, "--json", json_board, "--html", os.path.join(fleet_dir, "x86-board.html")],
                   stdout=subprocess.DEVNULL)
    page = os.path.join(fleet_dir, "fleet.html")
    subprocess.run([report, "--fleet", os.path.join(captures, "generic_classes_ll7", "serial.log"),
                    "--name", "clean", os.path.join(captures, "clean_smp1", "serial.log"), json_board,
                    "--html", page], stdout=subprocess.DEVNULL)
    b.load(page)
    check(b.errors() == [], "the fleet's page logs no error: %s" % b.errors())
    rows = b.js('[...document.querySelectorAll("#fleet tbody tr[data-board]")].map(r => '
                '({board: r.dataset.board, href: r.querySelector("a.board-link")?.getAttribute("href")}))')
    check([r["board"] for r in rows] == ["generic_classes_ll7", "clean", "x86-board"], "a row per board: %s" % rows)
    b.screenshot(os.path.join(out, "fleet.png"))
    for r in rows:
        check(r["href"], "board %s is linked: %s" % (r["board"], r))
        target = os.path.join(fleet_dir, r["href"])
        check(os.path.isfile(target), "board %s's link leads to its page: %s" % (r["board"], target))
        b.load(target)
        check(b.errors() == [], "board %s's page logs no error: %s" % (r["board"], b.errors()))
        check(b.js('document.querySelectorAll("svg.timeline").length') >= 1, "board %s's page draws its run" % r["board"])


def main():
    report, captures, out = sys.argv[1], os.path.join(sys.argv[2], "real"), sys.argv[3]
    os.makedirs(out, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="quorvel-chromium-")
    b = Browser(profile)
    try:
        run_page_case(b, report, os.path.join(captures, "generic_classes_ll7"), out)
        fleet_case(b, report, captures, out)
    except Failure as e:
        print("FAIL: " + str(e))
        return 1
    finally:
        b.close()
        shutil.rmtree(profile, ignore_errors=True)
    print("browser checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
