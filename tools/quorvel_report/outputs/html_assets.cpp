// The pages' style and script. The script reads the page's JSON (the
// element #data) and draws into #page: a run's page (its header, each run
// on its time axis, the table of its listed sleeps and the story of the one
// selected, with its devices' waterfall) or a fleet's (a row per board).
// Plain DOM and SVG, nothing fetched: the page works from a file, offline.
#include "outputs/html_assets.h"

namespace quorvel_report
{

// html_page puts this text unescaped between the style tags, so it must never hold a closing style
// tag. The class names and ids are shared with kPageScript and have to change together with it:
// badge() uses the verdict itself as a class, so .PASS, .FAIL and .UNKNOWN must match those words,
// and their colours repeat the script's COLOUR table, which fills the SVG bars. nth-child(-n+6)
// keeps the fleet table's first six columns, board to unknown, on one line, while the cells from
// the failure classes to the notes may wrap; a column added before them shifts that limit.
const char *const kPageStyle = R"css(
body { font: 14px/1.4 system-ui, sans-serif; color: #1d2733; background: #f6f7f9; margin: 0; }
main { max-width: 1200px; margin: 0 auto; padding: 16px 20px 40px; }
h1 { font-size: 22px; margin: 4px 0 10px; }
h2 { font-size: 17px; margin: 22px 0 8px; }
h3 { font-size: 15px; margin: 16px 0 6px; }
section { background: #fff; border: 1px solid #d9dee5; border-radius: 6px; padding: 10px 14px; margin: 12px 0; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: 2px 14px; margin: 6px 0; }
dl.facts dt { color: #5b6776; }
dl.facts dd { margin: 0; }
.badge { display: inline-block; padding: 0 7px; border-radius: 9px; color: #fff; font-size: 12px; font-weight: 600; }
.PASS { background: #2f4b7c; } .FAIL { background: #d1495b; } .UNKNOWN { background: #9aa5b1; }
.muted { color: #5b6776; }
svg { display: block; font: 11px system-ui, sans-serif; }
svg text { fill: #3a4654; }
svg .sleep, svg .mark, svg .call { cursor: pointer; }
svg .asked { stroke: #1d2733; stroke-width: 1; stroke-dasharray: 2 2; }
svg .axis line { stroke: #c3cad3; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 3px 8px; border-bottom: 1px solid #e6e9ee; vertical-align: top; }
th { background: #eef1f5; font-weight: 600; }
tbody.sleeps tr { cursor: pointer; }
tbody.sleeps tr:hover { background: #f0f4fa; }
tbody.sleeps tr.selected { background: #e1ebf7; }
tr.total td { font-weight: 600; border-top: 2px solid #c3cad3; }
#fleet td:nth-child(-n+6), #fleet th { white-space: nowrap; }
.scroll { max-height: 360px; overflow: auto; border: 1px solid #e6e9ee; }
.waterfall { max-height: 460px; overflow: auto; border: 1px solid #e6e9ee; background: #fff; }
pre.lines { max-height: 320px; overflow: auto; background: #1d2733; color: #e8edf3; padding: 8px; font-size: 12px; }
.reason { font-size: 15px; font-weight: 600; }
.legend span { display: inline-block; margin-right: 14px; }
.legend i { display: inline-block; width: 11px; height: 11px; margin-right: 4px; vertical-align: -1px; }
select { font: inherit; margin: 0 0 8px 6px; }
)css";

// Runs as soon as it is parsed, so html_page places it after #page and #data. Bins, rows and spans
// arrive as arrays read by position: their order must match bin_json, run_json and spans_json.
// PHASES must keep its four suspend phases first, since waterfall() takes index 4 and up as the
// resume side. It finds the slowest calls by device, phase and length together, as slowest_json
// sends them. step() picks the first listed step not below max / 8: 100 s gives 12.5, so ticks
// every 15 s. runPage() attaches each section before calling select(), which looks up its panel by
// id.
const char *const kPageScript = R"js(
"use strict";
(function () {
const data = JSON.parse(document.getElementById("data").textContent);
const root = document.getElementById("page");
const SVGNS = "http://www.w3.org/2000/svg";
const COLOUR = { PASS: "#2f4b7c", FAIL: "#d1495b", UNKNOWN: "#9aa5b1" };
const AWAKE = "#dce3ea", GROWTH = "#2a9d8f";
const PHASES = ["freeze", "suspend", "suspend_late", "suspend_noirq", "resume_noirq", "resume_early", "resume"];
const PHASE_COLOUR = { freeze: "#c6dbef", suspend: "#6baed6", suspend_late: "#3182bd", suspend_noirq: "#08519c",
                       resume_noirq: "#fdd0a2", resume_early: "#fd8d3c", resume: "#d94801" };
const WIDTH = 1150;

function h(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const kid of kids) if (kid !== null && kid !== undefined) e.append(kid instanceof Node ? kid : String(kid));
  return e;
}
function s(tag, attrs, title) {
  const e = document.createElementNS(SVGNS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (title) { const t = document.createElementNS(SVGNS, "title"); t.textContent = title; e.append(t); }
  return e;
}
function stext(x, y, text, anchor, cls) {
  const t = s("text", { x: x, y: y, "text-anchor": anchor || "start" });
  if (cls) t.setAttribute("class", cls);
  t.textContent = text;
  return t;
}
function dur(sec) {
  if (sec < 1) return +(sec * 1000).toFixed(1) + " ms";
  if (sec < 120) return +sec.toFixed(2) + " s";
  if (sec < 7200) return Math.floor(sec / 60) + " min " + Math.round(sec % 60) + " s";
  return Math.floor(sec / 3600) + " h " + Math.round((sec % 3600) / 60) + " min";
}
function usText(v) { return v >= 1000 ? +(v / 1000).toFixed(v >= 100000 ? 0 : 1) + " ms" : v + " µs"; }
function badge(v) { return h("span", { class: "badge " + v }, v); }
// Ticks of 1, 2 or 5 times a power of ten (of seconds, minutes or hours on a time axis).
function step(max, count, steps) {
  const raw = max / count;
  for (const st of steps) if (st >= raw) return st;
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  return [1, 2, 5, 10].map(m => m * mag).find(x => x >= raw);
}
const TIME_STEPS = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600,
                    900, 1800, 3600, 7200, 10800, 21600, 43200, 86400];
function axis(g, x0, width, max, y, label, steps) {
  const st = step(max, 8, steps);
  const a = s("g", { class: "axis" });
  for (let t = 0; t <= max * 1.0001; t += st) {
    const x = x0 + width * t / max;
    a.append(s("line", { x1: x, x2: x, y1: y, y2: y + 4 }));
    a.append(stext(x, y + 15, label(t), "middle"));
  }
  g.append(a);
}

function header() {
  const fleet = data.kind === "fleet";
  const title = fleet ? "quorvel fleet: " + data.boards.length + " boards"
                      : "quorvel run" + (data.board ? ": " + data.board : "");
  const dl = h("dl", { class: "facts", id: "header" });
  const fact = (k, v) => { if (v !== "" && v !== null && v !== undefined) dl.append(h("dt", {}, k), h("dd", {}, v)); };
  if (!fleet) {
    fact("board", data.board || "not named in the log (no \"Machine model\" line)");
    fact("kernel", data.kernel || "not named in the log (no \"Linux version\" line)");
    for (const run of data.runs) {
      const p = (o, v) => o + " " + (v === null ? "?" : v);
      fact(run.label || "run", [p("-s", run.sleep_s), p("-w", run.awake_s), p("-n", run.count)].join(" ") +
           ": " + run.sleeps + " sleeps, " + run.confirmed + " confirmed, " + run.failed + " failed, " +
           run.unknown + " unknown; " + run.ending + (run.first_stamp ? ", from " + run.first_stamp : ""));
    }
  }
  const result = h("dd", {}, badge(data.result === "PASS" ? "PASS" : data.exit_status === 1 ? "FAIL" : "UNKNOWN"),
                   " ", data.result, data.in_progress ? " (so far: the run is in progress)" : "");
  dl.append(h("dt", {}, "result"), result);
  fact("exit status", String(data.exit_status));
  if (data.read_short) fact("read", data.read_short);
  root.append(h("h1", {}, title), h("section", {}, dl));
}

// The run on its time axis: each sleep and awake phase at its length (or,
// in a binned run, each bin over the time its sleeps took), the failures
// marked above, the counter's growth per sleep below.
function timeline(run, ri) {
  const bins = run.bins.map(b => ({ first: b[0], cycles: b[1], pass: b[2], fail: b[3], unknown: b[4], start: b[5],
    end: b[6], asleep: b[7], early: b[8], late: b[9], grown: b[10], stalls: b[11], growth: b[12], counter: b[13] }));
  const L = 110, P = WIDTH - L - 20;
  const total = Math.max(bins.length ? bins[bins.length - 1].end : 0, 0.001);
  const x = t => L + P * t / total;
  const svg = s("svg", { width: WIDTH, height: 210, class: "timeline", id: "timeline-" + ri,
                         "data-seconds-per-px": total / P });
  const marks = s("g", { class: "marks" }), bars = s("g", { class: "bars" }), growth = s("g", { class: "growth" });
  svg.append(stext(L - 8, 24, "failures", "end"), stext(L - 8, 60, "sleeps", "end"),
             stext(L - 8, 124, "counter growth", "end"), stext(L - 8, 137, "per sleep", "end"));
  let maxGrowth = 1;
  for (const b of bins) if (b.grown) maxGrowth = Math.max(maxGrowth, b.growth / b.grown);
  let prevEnd = null;
  for (const b of bins) {
    const x0 = x(b.start), x1 = x(b.end), w = x1 - x0;
    const last = b.first + b.cycles - 1;
    const name = b.cycles === 1 ? "sleep " + b.first : "sleeps " + b.first + "–" + last;
    if (prevEnd !== null && b.start > prevEnd)
      bars.append(s("rect", { x: x(prevEnd), y: 40, width: x0 - x(prevEnd), height: 36, fill: AWAKE, class: "awake",
                              "data-seconds": b.start - prevEnd }, "awake before " + name + ": " + dur(b.start - prevEnd)));
    const v = b.fail ? "FAIL" : b.unknown ? "UNKNOWN" : "PASS";
    const counts = b.pass + " confirmed, " + b.fail + " failed, " + b.unknown + " unknown";
    if (b.cycles === 1) {
      const r = s("rect", { x: x0, y: 40, width: Math.max(w, 0.5), height: 36, fill: COLOUR[v], class: "sleep",
                            "data-sleep": b.first, "data-seconds": b.end - b.start, "data-verdict": v },
                  name + ": " + v + ", " + dur(b.end - b.start) + (run.sleep_s ? " (asked " + run.sleep_s + " s)" : ""));
      r.addEventListener("click", () => select(ri, b.first));
      bars.append(r);
      if (run.sleep_s) {
        const xa = x(b.start + run.sleep_s);
        bars.append(s("line", { x1: xa, x2: xa, y1: 36, y2: 80, class: "asked" }));
      }
    } else {
      bars.append(s("rect", { x: x0, y: 40, width: Math.max(w, 0.5), height: 36, fill: b.pass ? COLOUR.PASS : COLOUR[v],
                              class: "bin", "data-first": b.first, "data-cycles": b.cycles },
                    name + ": " + counts + ", " + dur(b.asleep) + " asleep of " + dur(b.end - b.start)));
      let foot = 76;
      for (const [n, c] of [[b.fail, COLOUR.FAIL], [b.unknown, COLOUR.UNKNOWN]]) {
        if (!n || !b.pass) continue;
        const hh = Math.max(36 * n / b.cycles, 2);
        foot -= hh;
        bars.append(s("rect", { x: x0, y: foot, width: Math.max(w, 0.5), height: hh, fill: c }));
      }
    }
    if (b.fail || b.unknown) {
      const m = s("rect", { x: x0 + w / 2 - Math.max(w, 3) / 2, y: 14, width: Math.max(w, 3), height: 14,
                            fill: b.fail ? COLOUR.FAIL : COLOUR.UNKNOWN, class: "mark", "data-first": b.first,
                            "data-cycles": b.cycles }, name + ": " + counts);
      m.addEventListener("click", () => selectIn(ri, b.first, last));
      marks.append(m);
    }
    if (b.early || b.late) {
      const tip = b.late ? x1 + 5 : x1 - 5;
      marks.append(s("path", { d: "M" + x1 + " 30 L" + tip + " 34 L" + x1 + " 38 Z", fill: "#1d2733", class: b.late ? "late" : "early" },
                     name + ": " + (b.late ? b.late + " woke late" : "") + (b.late && b.early ? ", " : "") +
                     (b.early ? b.early + " woke early" : "")));
    }
    if (b.grown) {
      const mean = b.growth / b.grown, hh = 34 * Math.max(0, Math.min(mean, maxGrowth)) / maxGrowth;
      growth.append(s("rect", { x: x0, y: 146 - hh, width: Math.max(w, 0.5), height: hh, fill: GROWTH },
                      name + ": counter grew by " + b.growth + " over " + b.grown + " sleeps" +
                      (b.counter !== null ? ", " + b.counter + " after" : "")));
      if (b.stalls)
        growth.append(s("rect", { x: x0, y: 148, width: Math.max(w, 2), height: 6, fill: COLOUR.FAIL, class: "stall" },
                        name + ": the counter did not grow in " + b.stalls + (b.stalls === 1 ? " sleep" : " sleeps")));
    }
    prevEnd = b.end;
  }
  svg.append(s("line", { x1: L, x2: L + P, y1: 146, y2: 146, stroke: "#c3cad3" }), bars, marks, growth);
  axis(svg, L, P, total, 168, dur, TIME_STEPS);
  svg.append(stext(L + P, 204, "time since the first sleep began", "end", "muted"));
  const legend = h("div", { class: "legend" });
  for (const [c, t] of [[COLOUR.PASS, "confirmed"], [COLOUR.FAIL, "failed"], [COLOUR.UNKNOWN, "unknown"],
                        [AWAKE, "awake"], [GROWTH, "counter growth"]])
    legend.append(h("span", {}, h("i", { style: "background:" + c }), t));
  legend.append(h("span", { class: "muted" }, run.per_bin > 1
    ? "a bar holds " + run.per_bin + " sleeps over the time they took; a mark above it shows it holds a failure"
    : "dashed: the sleep asked for (" + run.sleep_s + " s); a triangle: woke late (▶) or early (◀)"));
  return [svg, legend];
}

function storyOf(run, n) { return run.stories[String(n)]; }

function selectIn(ri, first, last) {
  const run = data.runs[ri];
  for (const r of run.rows) if (r[0] >= first && r[0] <= last && r[1] !== "PASS") return select(ri, r[0]);
  select(ri, first);
}

function table(run, ri) {
  const wrap = h("div", {});
  const classes = [...new Set(run.rows.filter(r => r[2]).map(r => r[2]))];
  const filter = h("select", { id: "filter-" + ri });
  for (const [v, t] of [["", "every listed sleep (" + run.rows.length + ")"], ["FAIL", "failed"], ["UNKNOWN", "unknown"],
                        ["PASS", "confirmed with notes"]].concat(classes.map(c => ["class:" + c, "failed: " + c])))
    filter.append(h("option", { value: v }, t));
  const body = h("tbody", { class: "sleeps", id: "sleeps-" + ri });
  for (const r of run.rows) {
    const tr = h("tr", { "data-sleep": r[0], "data-verdict": r[1], "data-class": r[2], onclick: () => select(ri, r[0]) },
                 h("td", {}, r[0]), h("td", {}, badge(r[1])), h("td", {}, r[2] || ""), h("td", {}, r[3]));
    body.append(tr);
  }
  filter.addEventListener("change", () => {
    const f = filter.value;
    for (const tr of body.rows) {
      const ok = f === "" || (f.startsWith("class:") ? tr.dataset.class === f.slice(6) : tr.dataset.verdict === f);
      tr.hidden = !ok;
    }
  });
  wrap.append(h("label", {}, "Show", filter));
  if (!run.rows.length) wrap.append(h("p", { class: "muted" }, "No sleep failed, stayed unknown or carries notes."));
  else wrap.append(h("div", { class: "scroll" }, h("table", {},
    h("thead", {}, h("tr", {}, h("th", {}, "sleep"), h("th", {}, "verdict"), h("th", {}, "class"), h("th", {}, "reason"))),
    body)));
  if (run.rows_cut)
    wrap.append(h("p", { class: "muted" }, "The table lists the first " + run.max_rows + "; " + run.rows_cut +
                " more failed, stayed unknown or carry notes (every one in --json)."));
  return wrap;
}

function fmtStamp(us) { return (us / 1e6).toFixed(6) + " s"; }

function evidence(run, st) {
  const dl = h("dl", { class: "facts evidence" });
  const fact = (k, v) => dl.append(h("dt", {}, k), h("dd", {}, v));
  fact("phase", (st.start || "?") + " to " + (st.end || "?") + (st.seconds !== null ? " (" + st.seconds + " s" : " (length unknown") +
       (run.sleep_s ? ", asked " + run.sleep_s + " s)" : ")"));
  const c = st.counter_before === null && st.counter_after === null ? "no reading on either side" :
    (st.counter_before === null ? "?" : st.counter_before) + " → " + (st.counter_after === null ? "?" : st.counter_after) +
    (st.counter_before !== null && st.counter_after !== null ? " (grew by " + (st.counter_after - st.counter_before) + ")" : "");
  fact("counter", c);
  fact("woken by", st.woken_by || "nothing in the log says");
  if (st.kernel_entry_us !== null || st.kernel_exit_us !== null)
    fact("kernel clock", "suspend entry " + (st.kernel_entry_us === null ? "?" : fmtStamp(st.kernel_entry_us)) + ", exit " +
         (st.kernel_exit_us === null ? "?" : fmtStamp(st.kernel_exit_us)));
  const phases = PHASES.filter(p => st.phases[p] !== undefined).map(p => p + " " + usText(st.phases[p]));
  fact("phase times", phases.length ? phases.join(", ") : "the kernel logged none");
  if (st.failed) fact("failed callback", st.failed[0] + " " + st.failed[1] + " returned " + st.failed[2]);
  fact("log lines", st.lines_numbered[0] + "–" + st.lines_numbered[1]);
  return dl;
}

// The devices' callbacks on the kernel's time axis, a side a panel (the
// sleep itself lies between them), a row per callback, coloured by phase;
// the slowest of each side outlined and starred.
function waterfall(st) {
  const out = h("div", { class: "waterfall-wrap" });
  const spans = st.spans.map(a => ({ dev: a[0], cb: a[1], phase: a[2], start: a[3], len: a[4], err: a[5] }));
  if (!spans.length) {
    out.append(h("p", { class: "muted", id: "no-waterfall" }, st.spans_left_out
      ? "The page draws the waterfalls of its first sleeps only, to stay light; --json has this sleep's slowest callbacks."
      : st.timed
      ? "The kernel timed callbacks, but none with a stamp."
      : "The kernel timed no device callback in this sleep (pm_print_times was off): no waterfall."));
    return out;
  }
  if (st.stamped_calls > spans.length)
    out.append(h("p", { class: "muted" }, "The slowest " + spans.length + " of the sleep's " + st.stamped_calls +
                 " callbacks are drawn (at most " + st.max_spans + " are kept)."));
  const slow = new Set(st.slowest.map(x => x[0] + "\u0000" + x[1] + "\u0000" + x[2]));
  for (const side of ["suspend", "resume"]) {
    const all = spans.filter(sp => (PHASES.indexOf(sp.phase) >= 4) === (side === "resume"));
    if (!all.length) continue;
    const t0 = Math.min(...all.map(sp => sp.start)), t1 = Math.max(...all.map(sp => sp.start + sp.len));
    const span = Math.max(t1 - t0, 1), L = 250, P = WIDTH - L - 60, row = 14, top = 24;
    // A row for each callback long enough to see (a five-hundredth of the
    // side), failed or among the slowest; the others are counted.
    const isSlow = sp => slow.has(sp.dev + "\u0000" + sp.phase + "\u0000" + sp.len);
    const list = all.filter(sp => sp.len * 500 >= span || sp.err || isSlow(sp));
    const svg = s("svg", { width: WIDTH, height: top + list.length * row + 30, class: "waterfall-side",
                           "data-side": side, "data-us-per-px": span / P, "data-hidden": all.length - list.length });
    const x = t => L + P * (t - t0) / span;
    for (const p of PHASES) {
      const inP = list.filter(sp => sp.phase === p);
      if (!inP.length) continue;
      const a = Math.min(...inP.map(sp => sp.start)), b = Math.max(...inP.map(sp => sp.start + sp.len));
      svg.append(s("rect", { x: x(a), y: 2, width: Math.max(x(b) - x(a), 2), height: 14, fill: PHASE_COLOUR[p] },
                   p + ": " + usText(b - a) + " from its first callback's start to its last one's end"));
      if (x(b) - x(a) >= p.length * 6.5 + 4) svg.append(stext(x(a) + 2, 13, p, "start"));
    }
    list.forEach((sp, i) => {
      const y = top + i * row, slowest = isSlow(sp);
      const label = stext(L - 6, y + 10, (slowest ? "★ " : "") + (sp.dev.length > 38 ? sp.dev.slice(0, 37) + "…" : sp.dev), "end");
      if (slowest) label.setAttribute("font-weight", "700");
      svg.append(label);
      const r = s("rect", { x: x(sp.start), y: y + 2, width: Math.max(P * sp.len / span, 1), height: row - 4,
                            fill: sp.err ? COLOUR.FAIL : PHASE_COLOUR[sp.phase], class: "call" + (slowest ? " slowest" : ""),
                            "data-usec": sp.len, "data-device": sp.dev, stroke: slowest ? "#1d2733" : "none" },
                  sp.dev + " " + sp.cb + " (" + sp.phase + "): " + usText(sp.len) + " from " + fmtStamp(sp.start) +
                  (sp.err ? ", returned " + sp.err : ""));
      svg.append(r);
      if (slowest || sp.len >= span / 20) svg.append(stext(x(sp.start) + Math.max(P * sp.len / span, 1) + 4, y + 10, usText(sp.len)));
    });
    axis(svg, L, P, span, top + list.length * row + 4, t => "+" + usText(Math.round(t)), [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1e6, 2e6, 5e6]);
    out.append(h("h3", {}, side === "suspend" ? "Suspend side" : "Resume side",
                 h("span", { class: "muted" }, " from " + fmtStamp(t0) + " on the kernel's clock, " + usText(t1 - t0) +
                   (all.length > list.length ? "; " + (all.length - list.length) + " callbacks shorter than " +
                    usText(Math.ceil(span / 500)) + " not drawn" : ""))),
               h("div", { class: "waterfall" }, svg));
  }
  return out;
}

function select(ri, n) {
  const run = data.runs[ri], panel = document.getElementById("story-" + ri);
  for (const tr of document.getElementById("sleeps-" + ri)?.rows || []) tr.classList.toggle("selected", tr.dataset.sleep === String(n));
  panel.replaceChildren();
  const st = storyOf(run, n);
  if (!st) {
    panel.append(h("p", { class: "muted" }, "Sleep " + n + ": the page keeps the stories of the first " + run.stories_listed +
                   " failed, unknown and noted sleeps of each kind; its record is in --json."));
    return;
  }
  panel.append(h("h3", { id: "story-title" }, "Sleep " + n + " ", badge(st.verdict), st.class ? " " + st.class : ""),
               h("p", { class: "reason", id: "story-reason" }, st.reason));
  if (st.remarks.length) panel.append(h("ul", {}, ...st.remarks.map(r => h("li", {}, r))));
  panel.append(evidence(run, st), h("h3", {}, "Devices"), waterfall(st), h("h3", {}, "Its lines"),
               h("pre", { class: "lines" }, st.lines || "(none kept)"));
}

function runPage() {
  header();
  data.runs.forEach((run, ri) => {
    const sec = h("section", { class: "run", id: "run-" + ri });
    sec.append(h("h2", {}, (run.label ? run.label + ": " : "") + "the run at a glance"), ...timeline(run, ri),
               h("h2", {}, "Sleeps that failed, stayed unknown or carry notes"), table(run, ri),
               h("div", { class: "story", id: "story-" + ri }));
    root.append(sec);
  });
  const m = /^#(?:run-(\d+)-)?sleep-(\d+)$/.exec(location.hash);
  if (m) select(Number(m[1] || 0), Number(m[2]));
  else data.runs.forEach((run, ri) => { if (run.rows.length) select(ri, run.rows[0][0]); });
}

function fleetPage() {
  header();
  const body = h("tbody", {});
  const row = (b, total) => {
    const classes = Object.entries(b.classes).map(([c, n]) => c + " " + n).join(", ");
    const name = total ? "total" : b.link ? h("a", { href: b.link, class: "board-link" }, b.name) : h("span", { title: "no page of its own" }, b.name);
    return h("tr", total ? { class: "total" } : { "data-board": b.name },
             h("td", {}, name), h("td", {}, b.sleeps), h("td", {}, b.rate), h("td", {}, b.confirmed), h("td", {}, b.failed),
             h("td", {}, b.unknown), h("td", {}, classes || "–"), h("td", {}, b.worst || "–"), h("td", {}, badge(b.exit_status === 0 ? "PASS" : b.exit_status === 1 ? "FAIL" : "UNKNOWN")),
             h("td", { class: "muted" }, b.notes.join("; ")));
  };
  for (const b of data.boards) body.append(row(b, false));
  body.append(row(data.total, true));
  root.append(h("section", {}, h("table", { id: "fleet" },
    h("thead", {}, h("tr", {}, ...["board", "sleeps", "pass rate", "confirmed", "failed", "unknown", "failed by class",
                                    "worst sleep", "result", "notes"].map(t => h("th", {}, t)))), body)));
}

if (data.kind === "fleet") fleetPage(); else runPage();
document.body.setAttribute("data-drawn", String(performance.now()));
})();
)js";

} // namespace quorvel_report
