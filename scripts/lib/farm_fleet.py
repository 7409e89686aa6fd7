"""A fleet run on any LAVA server: one job per chosen board, each with its
fault schedule and count, the results read back through the REST API."""
import collections
import json
import os
import secrets
import subprocess
import time
import urllib.parse

import yaml

from farm_local import FarmError, say
from farm_rest import BACK_OFF, ServerError

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
JOB = os.path.join(ROOT, "packaging", "lava", "qemu-aarch64-job.yaml")
DEFINITION_PATH = "packaging/lava/quorvel-suspend.yaml"
SUITE = "quorvel-suspend"
JSON_BEGIN, JSON_END = "quorvel-report-json-begin", "quorvel-report-json-end"
# A fault of the fault lab's module: NAME:K plants it on every K-th suspend
# attempt (one attempt per sleep phase); a schedule joins faults with '+'.
FAULTS = {
    "refuse": {"fail_suspend": "suspend", "fail_suspend_every": "{k}"},
    "late": {"delay_resume": "resume", "delay_resume_every": "{k}"},
    "nosleep": {"wakeup": "suspend_noirq", "wakeup_every": "{k}"},
    "abort": {"wakeup": "prepare", "wakeup_every": "{k}"},
}
# Boards the scheduler gives no job to.
UNAVAILABLE = {"Maintenance", "Retired", "Bad"}


def schedule_faults(schedule):
    """The module parameters of SCHEDULE (clean, or NAME:K joined by '+'), in order."""
    if schedule == "clean":
        return []
    params = {}
    for fault in schedule.split("+"):
        name, _, k = fault.partition(":")
        if name not in FAULTS or not k.isdigit() or int(k) < 1:
            raise FarmError(f"unknown fault schedule '{schedule}': clean, or NAME:K joined by '+' "
                            f"(NAME one of {', '.join(FAULTS)}; a fault every K-th sleep)")
        for param, value in FAULTS[name].items():
            if param in params:
                raise FarmError(f"fault schedule '{schedule}': two faults set the module's {param}")
            params[param] = value.format(k=k)
    return [f"{p}={v}" for p, v in params.items()]


def per_board(values, what, convert=str):
    """VALUES given as --OPTION V (in board order) or BOARD=V: (in order, by board)."""
    ordered, named = [], {}
    for value in values or []:
        board, sep, v = value.partition("=") if "=" in value else ("", "", value)
        try:
            v = convert(v)
        except ValueError:
            raise FarmError(f"not a {what}: {value}") from None
        if sep:
            named[board] = v
        else:
            ordered.append(v)
    return ordered, named


def image_url(value):
    """An image's URL as given (http, https or file); a plain path becomes a file:// URL."""
    scheme = urllib.parse.urlsplit(value).scheme
    if scheme in ("http", "https", "file"):
        return value
    if scheme:
        raise FarmError(f"an image URL is http, https or file: {value}")
    return "file://" + os.path.abspath(value)


def check_lab_sources(args):
    """A lab's workers fetch the images and clone the definition's repository
    themselves: this machine's paths and file:// URLs are refused, each with
    the option to pass instead."""
    for option in ("kernel", "initramfs"):
        value = getattr(args, option)
        if not value or urllib.parse.urlsplit(value).scheme not in ("http", "https"):
            given = f" ({value} is this machine's)" if value else ""
            raise FarmError(f"a lab's workers cannot fetch an image from here{given}: "
                            f"--{option} an http or https URL they reach")
    # git takes HOST:PATH for ssh; a path has no ':' before its first '/'.
    repository = args.repository
    if urllib.parse.urlsplit(repository).scheme == "file" or ":" not in repository.split("/", 1)[0]:
        raise FarmError(f"a lab's workers cannot clone the definition from here ({repository} is this "
                        "machine's): --repository a git URL they reach (https://, git:// or HOST:PATH), "
                        "with --revision for its commit (default HEAD)")


# --- the boards ------------------------------------------------------------

def choose_boards(server, args):
    """The boards that match --device-type, --tag and --board, with their tag
    names, in the order of their hostnames; a board the scheduler would not
    give a job to is left out with a line saying so."""
    tags = {t["id"]: t["name"] for t in server.pages("tags/")}
    workers = {w["hostname"]: w for w in server.pages("workers/")}
    devices = sorted(server.pages("devices/"), key=lambda d: d["hostname"])
    for d in devices:
        d["tag_names"] = sorted(tags.get(t, str(t)) for t in d["tags"])
    known = {d["hostname"] for d in devices}
    for name in args.board or []:
        if name not in known:
            raise FarmError(f"the server has no board {name}")
    chosen = [d for d in devices
              if (not args.device_type or d["device_type"] in args.device_type)
              and set(args.tag or []) <= set(d["tag_names"])
              and (not args.board or d["hostname"] in args.board)]
    ready = []
    for d in chosen:
        worker = workers.get(d["worker_host"]) or {}
        if d["health"] in UNAVAILABLE:
            say(f"{d['hostname']}: left out: {d['health']}")
        elif worker.get("state") != "Online" or worker.get("health") != "Active":
            say(f"{d['hostname']}: left out: its worker {d['worker_host']} is "
                f"{worker.get('state', 'unknown')}, {worker.get('health', 'unknown')}")
        else:
            ready.append(d)
    for d in ready:
        # A job asks for a board by its type and tags: another board with the
        # same type and at least those tags may take it instead.
        others = [o["hostname"] for o in devices if o is not d and o["device_type"] == d["device_type"]
                  and o["health"] != "Retired" and set(d["tag_names"]) <= set(o["tag_names"])]
        if others:
            say(f"note: {d['hostname']}'s tags {d['tag_names']} are also {', '.join(others)}'s: "
                "its job may run on one of those")
    return ready


# --- jobs ------------------------------------------------------------------

def fault_definition(faults):
    """An inline definition that sets the schedule's module parameters on the board."""
    params = "/sys/module/qelt_slp/parameters"
    steps = [f"echo '{f.split('=', 1)[1]}' > {params}/{f.split('=', 1)[0]}" for f in faults]
    return {"from": "inline", "name": "fault-schedule", "path": "inline/fault-schedule.yaml",
            "repository": {"metadata": {"format": "Lava-Test Test Definition 1.0", "name": "fault-schedule",
                                        "description": "the fault lab's schedule for this board"},
                           "run": {"steps": steps + [f"grep -H . {params}/*_every {params}/*_at"]}}}


def job_name(board, plan, run_id):
    """The job's name, which the server keeps as its description: the run's
    id in it finds the job on the server after a submission whose answer
    was lost."""
    return f"quorvel fleet: {board} {plan['schedule']} [run {run_id}]"


def board_job(template, board, plan, args, revision, run_id):
    """The job for one board: the template asking for the board's type and
    tags, its images, the definition from the git repository at REVISION,
    the run's parameters, and the board's fault schedule set before the run."""
    job = yaml.safe_load(template)
    job["job_name"] = job_name(board["hostname"], plan, run_id)
    job["device_type"] = board["device_type"]
    job["tags"] = board["tag_names"]
    job["timeouts"]["job"] = {"minutes": args.job_minutes}
    for action in job["actions"]:
        if "deploy" in action:
            action["deploy"]["images"]["kernel"]["url"] = args.kernel_url
            action["deploy"]["images"]["ramdisk"]["url"] = args.initramfs_url
        if "test" in action:
            # The test action's own timeout ends a long run before the job's would.
            action["test"]["timeout"] = {"minutes": args.job_minutes}
            definitions = action["test"]["definitions"]
            for d in definitions:
                if d["name"] == SUITE:
                    d.update({"repository": args.repository, "revision": revision,
                              "params": {"SLEEP": str(args.sleep), "WAKE": str(args.wake),
                                         "COUNT": str(plan["count"])}})
            faults = schedule_faults(plan["schedule"])
            if faults:
                definitions.insert(0, fault_definition(faults))
    return job


def plans(boards, args):
    """Each board's schedule and count: by name, else in board order (a board
    past the schedules given runs clean, and so does every board when none
    is given: a fault is planted only where asked), and the count given for
    it, else the one for all (default 4)."""
    ordered, named = per_board(args.schedule, "schedule")
    counts, named_counts = per_board(args.count, "count", int)
    names = [b["hostname"] for b in boards]
    for name in list(named) + list(named_counts):
        if name not in names:
            raise FarmError(f"a schedule or count for {name}, which is not among the run's boards")
    unnamed = [name for name in names if name not in named]
    if len(ordered) > len(unnamed):
        raise FarmError(f"{len(ordered)} schedules for {len(unnamed)} boards")
    if len(counts) > 1:
        raise FarmError("one --count N for every board, and --count BOARD=N for one")
    schedules = dict(zip(unnamed, ordered + ["clean"] * (len(unnamed) - len(ordered))), **named)
    result = {}
    for name in names:
        result[name] = {"schedule": schedules[name], "count": named_counts.get(name, counts[0] if counts else 4)}
        if result[name]["count"] < 1:
            raise FarmError(f"{name}: the count must be 1 or more")
        schedule_faults(schedules[name])
    return result


# --- results ---------------------------------------------------------------

def job_log(server, job_id):
    """The job's log from the server: YAML mappings, one a line."""
    entries = yaml.load(server.call(f"jobs/{job_id}/logs/", raw=True), Loader=yaml.CSafeLoader) or []
    return [e for e in entries if isinstance(e, dict)]


def console(entries):
    """The board's console lines; the dispatcher escapes every double quote
    of the console with a backslash and nothing else, which this undoes."""
    return [str(e["msg"]).replace('\\"', '"') for e in entries if e.get("lvl") == "target"]


def report_json(lines):
    """quorvel-report's JSON, which the definition prints between its markers."""
    try:
        begin, end = lines.index(JSON_BEGIN), lines.index(JSON_END)
    except ValueError:
        return None
    # The test shell traces its commands ("+ cat ..."), which no JSON line starts with.
    return json.loads("\n".join(line for line in lines[begin + 1:end] if not line.startswith("+ ")))


def quorvel_log(lines):
    """quorvel's own lines from the console, as a serial capture shows them."""
    return [line for line in lines if line.startswith("[") and "] -" in line[:30]]


def job_error(tests):
    """Why a job failed: the error of the lava suite's 'job' case."""
    for t in tests:
        if t.get("name") == "job" and t.get("result") == "fail":
            try:
                meta = yaml.safe_load(t.get("metadata") or "") or {}
            except yaml.YAMLError:
                meta = {}
            if isinstance(meta, dict) and meta.get("error_msg"):
                return str(meta["error_msg"])
    return None


def wait_for(server, job_ids, end):
    """The jobs' last states, once all finished or at END (a time.monotonic())."""
    while True:
        jobs = {i: server.call(f"jobs/{i}/") for i in job_ids}
        if all(j["state"] == "Finished" for j in jobs.values()) or time.monotonic() >= end:
            return jobs
        time.sleep(1)


def cancel_jobs(server, job_ids, retry=True):
    """Cancels the jobs; returns the ids of those the server could not be told
    to cancel. Once a call fails transiently, the rest are not tried."""
    left, failing = [], False
    for job_id in job_ids:
        if not failing:
            try:
                server.call(f"jobs/{job_id}/cancel/", retry=retry)
                continue
            except ServerError as exc:
                failing = exc.transient
        left.append(job_id)
    return left


def jobs_left(job_ids, out):
    """What a user does about the jobs a run could not cancel."""
    ids = " ".join(str(i) for i in job_ids)
    return (f"jobs left on the server: {ids} (cancel them there: lavacli jobs cancel {ids}; "
            f"or fetch their results once they finish: scripts/farm run --resume {out})")


def cut_short(server, exc, pending, out):
    """The line for a run cut short by EXC after its jobs went in: the jobs
    still PENDING are cancelled, one try each (the server has had its
    time), and those it could not be told to cancel are named."""
    pending = sorted(pending)
    left = cancel_jobs(server, pending, retry=False)
    cancelled = [i for i in pending if i not in left]
    return "; ".join([str(exc)] + ([f"cancelled jobs {', '.join(map(str, cancelled))}"] if cancelled else [])
                     + ([jobs_left(left, out)] if left else []))


def board_names(submitted, jobs):
    """Each job's board as the server names it: the device that ran it (the
    board it was made for while none has taken it), with the job's id
    where one device ran several of the run's jobs."""
    devices = {i: jobs[i].get("actual_device") or submitted[i] for i in submitted}
    runs = collections.Counter(devices.values())
    return {i: d if runs[d] == 1 else f"{d}-job{i}" for i, d in devices.items()}


def fleet_name(row):
    """A row's name in the fleet view: the board that ran the job, and the
    one it was made for beside it where they differ."""
    ran_on = row["device"] or row["for_board"]
    return row["board"] if ran_on == row["for_board"] else f"{row['board']} (for {row['for_board']})"


def write_files(out, board, files):
    for name, text in files.items():
        with open(os.path.join(out, f"{board}.{name}"), "w", encoding="utf-8") as f:
            f.write(text)


def fetch_results(server, job_id, board, out):
    """Writes the board's server results, console, quorvel log and report; returns them."""
    tests = server.pages(f"jobs/{job_id}/tests/")
    lines = console(job_log(server, job_id))
    report = report_json(lines)
    files = {"results.json": json.dumps(tests, indent=1), "console.log": "\n".join(lines) + "\n",
             "quorvel.log": "\n".join(quorvel_log(lines)) + "\n"}
    if report is not None:
        files["report.json"] = json.dumps(report, indent=1)
    write_files(out, board, files)
    return tests, report


def fleet_status(report_status, fleet_json, rows):
    """The run's exit status, as quorvel-report's: 1 when a sleep failed or a
    board has no result, 4 when nothing was verified, else 0."""
    if report_status == 1 or any(not r["report"] for r in rows):
        return 1
    with open(fleet_json, encoding="utf-8") as f:
        boards = json.load(f)["boards"]
    return 4 if sum(b["confirmed"] for b in boards) == 0 else 0


def revision_of(repository):
    """The commit the boards run: HEAD of the project's clone, or 'HEAD' of another repository."""
    if repository != ROOT:
        return "HEAD"
    git = ["git", "-c", f"safe.directory={ROOT}", "-C", ROOT]
    revision = subprocess.run([*git, "rev-parse", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
    if subprocess.run([*git, "diff", "--quiet", "HEAD", "--", DEFINITION_PATH]).returncode != 0:
        say(f"note: the board runs {DEFINITION_PATH} as committed ({revision[:12]}), not as the working tree has it")
    return revision


# --- the run's record ------------------------------------------------------

RECORD = "fleet-run.json"


def planned_row(job_id, board, plan):
    """A job's row before the server has said anything of it."""
    return {"board": board, "for_board": board, "schedule": plan[board]["schedule"],
            "faults": schedule_faults(plan[board]["schedule"]), "count": plan[board]["count"], "job": job_id,
            "state": "Submitted", "health": "Unknown", "device": None, "report": False}


def write_record(out, server, run_id, rows, wall_seconds=None):
    """fleet-run.json: written once each job is in, so that a run cut off
    leaves its job ids for --resume, and again with the results."""
    record = {"server": server.url, "run": run_id, "wall_seconds": wall_seconds, "boards": rows}
    path = os.path.join(out, RECORD)
    with open(path + ".new", "w", encoding="utf-8") as f:
        json.dump(record, f, indent=1)
    os.replace(path + ".new", path)
    return record


def read_record(out):
    """A run's record: (server URL, run id, {job id: board}, plan)."""
    path = os.path.join(out, RECORD)
    try:
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
        rows = record["boards"]
        submitted = {int(r["job"]): r["for_board"] for r in rows}
        plan = {r["for_board"]: {"schedule": r["schedule"], "count": r["count"]} for r in rows}
        return record["server"], record.get("run"), submitted, plan
    except OSError as exc:
        raise FarmError(f"no run to resume in {out}: {path}: {exc.strerror}") from None
    except (ValueError, KeyError, TypeError) as exc:
        raise FarmError(f"{path} is not a fleet run's record ({exc})") from None


# --- submitting, waiting, fetching -----------------------------------------

def look_up_job(server, name):
    """The id of the job called NAME on the server, or None."""
    jobs = server.pages("jobs/?" + urllib.parse.urlencode({"description": name}))
    return max((j["id"] for j in jobs), default=None)


def submit_job(server, name, job, description):
    """POSTs the job; its id. A POST whose answer was lost (a time-out, a
    dropped connection, a restarting server's 500) may have gone through:
    the job is looked up by its name, and submitted again, with the calls'
    back-off, only when the server answers that it has none of that name."""
    since, delay = time.monotonic(), BACK_OFF[0]
    while True:
        try:
            return server.call("jobs/", {"definition": job})["job_ids"][0]
        except ServerError as exc:
            if not exc.transient or time.monotonic() - since >= server.retry_seconds:
                raise
            say(f"{name}: the server may have taken its job ({exc}): looking it up")
        job_id = look_up_job(server, description)
        if job_id is not None:
            say(f"{name}: the server has taken its job as job {job_id}")
            return job_id
        say(f"{name}: the server has no job of it: submitting it again")
        time.sleep(delay)
        delay = min(delay * 2, BACK_OFF[1])


def submit_jobs(server, template, boards, plan, args, revision, out, run_id):
    """A job per board, its definition written beside the results and its id
    in the run's record; {job id: board}. When the server refuses one, those
    already in are cancelled."""
    submitted = {}
    for board in boards:
        name = board["hostname"]
        definition = board_job(template, board, plan[name], args, revision, run_id)
        job = yaml.safe_dump(definition, sort_keys=False)
        write_files(out, name, {"job.yaml": job})
        try:
            job_id = submit_job(server, name, job, definition["job_name"])
        except ServerError as exc:
            left = cancel_jobs(server, list(submitted))
            raise FarmError(f"the server refused {name}'s job: {exc.answer or exc}"
                            + (f"; {jobs_left(left, out)}" if left else "")) from None
        submitted[job_id] = name
        write_record(out, server, run_id, [planned_row(i, b, plan) for i, b in submitted.items()])
        say(f"{name}: job {job_id} ({plan[name]['schedule']}, {plan[name]['count']} sleeps)")
    return submitted


def board_rows(server, submitted, jobs, plan, out):
    """A row per job, named by the board that ran it; a finished job's results
    are fetched and written under that name."""
    names = board_names(submitted, jobs)
    rows = []
    for job_id, chosen in submitted.items():
        job, name = jobs[job_id], names[job_id]
        row = dict(planned_row(job_id, chosen, plan), board=name, state=job["state"], health=job["health"],
                   device=job.get("actual_device"))
        if job["state"] != "Finished":
            row["result"] = f"no result: {job['state']}"
            say(f"{chosen}: job {job_id} {row['result']} (cancelled)")
        else:
            tests, report = fetch_results(server, job_id, name, out)
            row["report"] = report is not None
            error = job_error(tests)
            row["result"] = "report" if row["report"] else f"no result: {job['health']}" + (f": {error}" if error else "")
            say(f"{chosen}: job {job_id} {job['health']} on {row['device']}, {len(tests)} results, "
                + ("a report" if row["report"] else row["result"]))
        rows.append(row)
    return rows


def collect_jobs(server, submitted, plan, args, out):
    """Waits for the jobs, cancels those unfinished by the wait's end and
    fetches the others' results; the boards' rows. Each call rides out a
    server that restarts (--retry-minutes); a run cut short all the same
    cancels its jobs where it can and names the others."""
    end = time.monotonic() + (args.wait_minutes or args.job_minutes + 2) * 60
    pending = set(submitted)
    try:
        jobs = wait_for(server, list(submitted), end)
        pending -= {i for i, job in jobs.items() if job["state"] == "Finished"}
        for job_id in sorted(pending):
            server.call(f"jobs/{job_id}/cancel/")
            pending.discard(job_id)
        return board_rows(server, submitted, jobs, plan, out)
    except ServerError as exc:
        raise FarmError(cut_short(server, exc, pending, out)) from None


def fleet_view(args, out, rows):
    """The fleet view of the rows' reports and the run's exit status."""
    # Each board by its own name: a hostname may hold a dot, which a file's name ends at.
    reports = [a for r in rows if r["report"]
               for a in ("--name", fleet_name(r), "--fleet", os.path.join(out, f"{r['board']}.report.json"))]
    if not reports:
        return 1
    fleet_json = os.path.join(out, "fleet.json")
    command = [args.report, "--json", fleet_json, "--junit", os.path.join(out, "fleet.xml"),
               "--svg", os.path.join(out, "fleet.svg"), *reports]
    status = subprocess.run(command).returncode
    if status not in (0, 1):
        raise FarmError(f"quorvel-report --fleet ended with status {status}")
    for r in rows:
        if not r["report"]:
            print(f"| {fleet_name(r)} | {r['result']} |")
    return fleet_status(status, fleet_json, rows)


def finish_run(server, args, out, run_id, submitted, plan, start):
    rows = collect_jobs(server, submitted, plan, args, out)
    record = write_record(out, server, run_id, rows, round(time.monotonic() - start, 1))
    say(f"{len(rows)} boards in {record['wall_seconds']} s; results in {out}")
    return fleet_view(args, out, rows)


def check_report(args):
    if not args.report or not os.access(args.report, os.X_OK):
        raise FarmError(f"no quorvel-report to make the fleet view: {args.report} (--report)")


def fleet_run(server, args):
    check_report(args)
    with open(args.job, encoding="utf-8") as f:
        template = f.read()
    user = server.check_token()
    boards = choose_boards(server, args)
    if not boards:
        raise FarmError("no board to run on: none of the server's boards matches, or none takes jobs")
    plan = plans(boards, args)
    revision = args.revision or revision_of(args.repository)
    out = os.path.abspath(args.out)
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as exc:
        raise FarmError(f"cannot make {out}: {exc.strerror} (--out)") from None
    say(f"{server.url} as {user}: {len(boards)} boards")
    start = time.monotonic()
    run_id = secrets.token_hex(6)
    submitted = submit_jobs(server, template, boards, plan, args, revision, out, run_id)
    return finish_run(server, args, out, run_id, submitted, plan, start)


def resume_run(server, args, out):
    """Fetches the results of the run recorded in OUT, which was cut off:
    waits for its jobs as a run does, and makes the fleet view."""
    check_report(args)
    _, run_id, submitted, plan = read_record(out)
    say(f"{server.url}: resuming the run in {out}: jobs {' '.join(map(str, submitted))}")
    server.check_token()
    return finish_run(server, args, out, run_id, submitted, plan, time.monotonic())
