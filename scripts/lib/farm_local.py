"""The farm on this machine: a private lava-server with its scheduler, event
publisher, one worker and its own PostgreSQL cluster, and qemu aarch64 boards.

lava-server reads its settings from /etc/lava-server and keeps its files in
/var/lib/lava-server, where a host's own server has its database settings.
Every lava-server process of the farm runs in a mount namespace of its own in
which both directories are the farm's private copies (root/etc-lava-server
and root/var-lib-lava-server in the state directory): no file of the host's
is read, none written, and the host's database is never named."""
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import time

import yaml

from farm_rest import Server, ServerError

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STATE = os.path.abspath(os.environ.get("QUORVEL_FARM_DIR", os.path.join(ROOT, "build", "farm")))
VM = os.path.abspath(os.environ.get("QUORVEL_VM_BUILD_DIR", os.path.join(ROOT, "build", "vm")))
PORT = int(os.environ.get("QUORVEL_FARM_PORT", "18700"))
PORTS = {"web": PORT, "publisher": PORT + 1, "events": PORT + 2, "postgres": PORT + 3}
URL = f"http://127.0.0.1:{PORTS['web']}"
PG_BIN = "/usr/lib/postgresql/15/bin"
WORKER = f"farm-worker-{PORT}"
USER = "farm"
SERVICE_USER = "lavaserver"
# Started in this order, stopped in the reverse one.
SERVICES = ["gunicorn", "publisher", "scheduler", "worker"]

SECRETS = os.path.join(STATE, "secrets")
TOKEN_FILE = os.path.join(SECRETS, "api-token")
RUN = os.path.join(STATE, "run")
LOG = os.path.join(STATE, "log")
PG = os.path.join(STATE, "pg")
PG_DATA = os.path.join(PG, "data")
PG_SOCKET = os.path.join(PG, "run")
PRIVATE = os.path.join(STATE, "root")
PRIVATE_ETC = os.path.join(PRIVATE, "etc-lava-server")
PRIVATE_LIB = os.path.join(PRIVATE, "var-lib-lava-server")
WORKER_DIR = os.path.join(STATE, "worker")
# Where lava-dispatcher keeps each job's files, and the prefix of the farm's
# own jobs' directories there (PREFIX<job id>): 'down' removes those that an
# interrupted job left, and nothing else.
DISPATCHER_TMP = "/var/lib/lava/dispatcher/tmp"
JOB_PREFIX = f"quorvel-farm-{PORT}-"
# The processes' whole environment: no secret is in it (the server's are in
# its private settings file), so none reaches the worker or a job's qemu.
# QUORVEL_FARM_MEMBER marks every process of this farm, a job's commands too
# (through the jobs' env.yaml): 'down' finds by it what left its session.
MEMBER = ("QUORVEL_FARM_MEMBER", STATE)
ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
       "HOME": STATE, MEMBER[0]: MEMBER[1]}
# Runs COMMAND with the private copies mounted over the host's directories.
IN_PRIVATE_ROOT = ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-ec",
                   'mount --bind "$1" /etc/lava-server; mount --bind "$2" /var/lib/lava-server; shift 2; exec "$@"',
                   "farm-private-root", PRIVATE_ETC, PRIVATE_LIB]


class FarmError(Exception):
    """What stopped a farm command, as one message."""


def say(text):
    print(f"farm: {text}", flush=True)


# --- processes -------------------------------------------------------------

def pid_file(name):
    return os.path.join(RUN, f"{name}.pid")


def recorded(name):
    """The PID and start time that 'up' wrote for the service NAME."""
    try:
        with open(pid_file(name), encoding="utf-8") as f:
            pid, start = f.read().split()
        return int(pid), int(start)
    except (OSError, ValueError):
        return None


def process_stat(pid):
    """(parent, session, start time) of process PID, or None when it is gone or a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] == "Z" else (int(fields[1]), int(fields[3]), int(fields[19]))


def running_pid(name):
    """The PID of the service NAME if the process that 'up' started still runs."""
    entry = recorded(name)
    # The start time guards against a PID that another process took over.
    return entry[0] if entry and (process_stat(entry[0]) or (0, 0, None))[2] == entry[1] else None


def processes():
    """PID -> (parent, session, start time) of every live process."""
    table = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        stat = process_stat(int(entry))
        if stat:
            table[int(entry)] = stat
    return table


def service_processes(leader, since):
    """Every live process of the session that LEADER started at SINCE, the
    leader or not (what it left behind when it died is still in it), and
    their descendants: a job's qemu runs in a session of its own."""
    table = processes()
    found = {pid for pid, (_, sid, start) in table.items() if sid == leader and start >= since}
    while True:
        children = {pid for pid, (ppid, _, _) in table.items() if ppid in found} - found
        if not children:
            return sorted(found)
        found |= children


def marked_processes():
    """The live processes whose environment marks them as this farm's."""
    mark = f"{MEMBER[0]}={MEMBER[1]}".encode()
    found = []
    for pid in processes():
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            pass
    return found


def end_processes(find, wait=20):
    """SIGTERM to what FIND returns, SIGKILL to what still runs after WAIT
    seconds; the number of processes ended."""
    first = find()
    for sig, seconds in ((signal.SIGTERM, wait), (signal.SIGKILL, 5)):
        pids = find()
        for pid in pids:
            try:
                os.kill(pid, sig)
                # A stopped process acts on SIGTERM only once it runs on.
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        if not pids or wait_until(lambda: not find(), seconds):
            break
    return len(first)


def start_service(name, command):
    """Starts COMMAND in a session of its own, its output in log/NAME.out, its
    PID and start time in run/NAME.pid."""
    out = open(os.path.join(LOG, f"{name}.out"), "ab")
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=ENV,
                            cwd=STATE, start_new_session=True)
    out.close()
    stat = process_stat(proc.pid)
    if stat is None:
        raise FarmError(f"{name} ended at once (log/{name}.out)")
    with open(pid_file(name), "w", encoding="utf-8") as f:
        f.write(f"{proc.pid} {stat[2]}\n")
    say(f"started {name} (PID {proc.pid})")


def stop_service(name):
    """Ends every process of the service, its leader alive or not."""
    entry = recorded(name)
    if entry is not None:
        ended = end_processes(lambda: service_processes(*entry))
        if ended:
            say(f"stopped {name} (session {entry[0]}, {ended} processes)")
    try:
        os.unlink(pid_file(name))
    except FileNotFoundError:
        pass


def wait_until(ready, seconds, step=0.2):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if ready():
            return True
        time.sleep(step)
    return ready()


def port_taken(port):
    """Whether anything listens on PORT on 127.0.0.1 (or on every address).
    SO_REUSEADDR, as the services bind: a closed connection's TIME_WAIT
    does not count."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


def busy_ports():
    return [f"{name} {port}" for name, port in PORTS.items() if port_taken(port)]


# --- secrets and the private configuration ---------------------------------

def secret(name):
    """A secret of the farm, made on first use, in a file only root reads."""
    path = os.path.join(SECRETS, name)
    if not os.path.exists(path):
        os.makedirs(SECRETS, mode=0o700, exist_ok=True)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(secrets.token_hex(20) + "\n")
    with open(path, encoding="utf-8") as f:
        return f.read().strip()


def write_file(path, text, mode=0o644, group=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    if group:
        shutil.chown(path, "root", group)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)


def server_settings():
    """lava-server's settings for this farm, the database's password and
    Django's secret key included: one file that root and lavaserver read."""
    return {
        "DATABASES": {"default": {"ENGINE": "django.db.backends.postgresql", "NAME": "lavaserver",
                                  "USER": "lavaserver", "PASSWORD": secret("db-password"),
                                  "HOST": "127.0.0.1", "PORT": PORTS["postgres"]}},
        "SECRET_KEY": secret("secret-key"),
        "ALLOWED_HOSTS": ["127.0.0.1", "localhost"],
        "EVENT_NOTIFICATION": True,
        "INTERNAL_EVENT_SOCKET": f"ipc://{RUN}/lava.events",
        "EVENT_SOCKET": f"tcp://127.0.0.1:{PORTS['events']}",
        "DJANGO_LOGFILE": os.path.join(LOG, "django.log"),
    }


CPUS = ["cortex-a53", "cortex-a57", "cortex-a72"]
MEMORY = [512, 640, 768]


def board_name(n):
    return f"board-{n}"


def board_tag(n):
    """The tag a job asks for board N by: a bench place, as a lab names them."""
    return f"bench-{chr(ord('a') + n - 1)}" if n <= 26 else f"bench-{n}"


def device_dictionary(n):
    """Board N: upstream's qemu device type with its own MAC, CPU and memory."""
    i = (n - 1) % len(CPUS)
    return ("{% extends 'qemu.jinja2' %}\n"
            f"{{% set mac_addr = '52:54:00:fa:00:{n:02x}' %}}\n"
            f"{{% set cpu = '{CPUS[i]}' %}}\n"
            f"{{% set memory = {MEMORY[i]} %}}\n")


def write_private_root(boards):
    """/etc/lava-server and /var/lib/lava-server as the farm's processes see them."""
    shutil.rmtree(PRIVATE, ignore_errors=True)
    os.makedirs(PRIVATE, mode=0o755)
    write_file(os.path.join(PRIVATE_ETC, "settings.d", "00-farm.yaml"),
               "# written by scripts/farm up: the private farm's settings (secrets: root and lavaserver only)\n" +
               yaml.safe_dump(server_settings(), sort_keys=False), mode=0o640, group=SERVICE_USER)
    # The environment of a job's commands (lava-dispatcher's default).
    write_file(os.path.join(PRIVATE_ETC, "env.yaml"),
               "purge: true\noverrides:\n  LC_ALL: C.UTF-8\n  LANG: C\n"
               "  PATH: /usr/local/bin:/usr/local/sbin:/bin:/usr/bin:/usr/sbin:/sbin\n"
               f"  {MEMBER[0]}: {json.dumps(MEMBER[1])}\n")
    # The worker's job directories are /var/lib/lava/dispatcher/tmp/PREFIX<id>,
    # which lava-run outside the farm shares: a prefix keeps them apart.
    write_file(os.path.join(PRIVATE_ETC, "dispatcher.d", f"{WORKER}.yaml"), f"prefix: {JOB_PREFIX}\n")
    for n in range(1, boards + 1):
        write_file(os.path.join(PRIVATE_ETC, "dispatcher-config", "devices", f"{board_name(n)}.jinja2"),
                   device_dictionary(n))
    for d in ("dispatcher-config/device-types", "dispatcher-config/health-checks"):
        os.makedirs(os.path.join(PRIVATE_ETC, d), exist_ok=True)
    media = os.path.join(PRIVATE_LIB, "default", "media")
    os.makedirs(media)
    shutil.chown(media, SERVICE_USER, SERVICE_USER)


def manage(*args, stdin=None):
    """lava-server manage ARGS in the private root; a script for 'shell' goes on standard input."""
    result = subprocess.run([*IN_PRIVATE_ROOT, "lava-server", "manage", *args], input=stdin, env=ENV, cwd=STATE,
                            text=True, capture_output=True)
    if result.returncode != 0:
        raise FarmError(f"lava-server manage {args[0]} failed:\n{result.stdout}{result.stderr}")
    return result.stdout


# --- PostgreSQL ------------------------------------------------------------

def as_postgres(*command, stdin=None):
    """COMMAND as the user postgres; the cluster is not a service that the
    farm's mark finds, pg_ctl stops it."""
    env = {k: v for k, v in ENV.items() if k != MEMBER[0]}
    return subprocess.run(["runuser", "-u", "postgres", "--", *command], input=stdin, text=True,
                          capture_output=True, cwd="/", env=env)


def start_database():
    os.makedirs(PG_SOCKET, exist_ok=True)
    shutil.chown(PG, "postgres", "postgres")
    shutil.chown(PG_SOCKET, "postgres", "postgres")
    if not os.path.exists(os.path.join(PG_DATA, "PG_VERSION")):
        r = as_postgres(f"{PG_BIN}/initdb", "-D", PG_DATA, "--auth-local=peer", "--auth-host=scram-sha-256",
                        "--encoding=UTF8", "--locale=C.UTF-8")
        if r.returncode != 0:
            raise FarmError(f"initdb failed:\n{r.stdout}{r.stderr}")
    options = f"-c listen_addresses=127.0.0.1 -p {PORTS['postgres']} -c unix_socket_directories='{PG_SOCKET}'"
    r = as_postgres(f"{PG_BIN}/pg_ctl", "-D", PG_DATA, "-l", os.path.join(PG, "postgresql.log"),
                    "-o", options, "-w", "start")
    if r.returncode != 0:
        raise FarmError(f"PostgreSQL did not start:\n{r.stdout}{r.stderr}")
    say(f"started PostgreSQL on 127.0.0.1:{PORTS['postgres']}")
    # The role's password goes on psql's standard input, not its command line.
    sql = (f"CREATE ROLE lavaserver LOGIN PASSWORD '{secret('db-password')}';\n"
           "CREATE DATABASE lavaserver OWNER lavaserver;\n")
    r = as_postgres(f"{PG_BIN}/psql", "-h", PG_SOCKET, "-p", str(PORTS["postgres"]),
                    "-v", "ON_ERROR_STOP=1", "-q", "-d", "postgres", stdin=sql)
    if r.returncode != 0:
        raise FarmError(f"cannot create the database:\n{r.stderr}")


def stop_database():
    if os.path.exists(os.path.join(PG_DATA, "postmaster.pid")):
        as_postgres(f"{PG_BIN}/pg_ctl", "-D", PG_DATA, "-m", "fast", "-w", "stop")
        say("stopped PostgreSQL")
    shutil.rmtree(PG, ignore_errors=True)


# --- the server's contents -------------------------------------------------

# Runs in 'lava-server manage shell', its values (the API token among them)
# in the script on standard input: the superuser and its API token, the
# worker, the device type and the boards, each with its bench tag.
PROVISION = """
from django.contrib.auth.models import User
from linaro_django_xmlrpc.models import AuthToken
from lava_scheduler_app.models import Device, DeviceType, Tag, Worker
farm = {farm}
user = User.objects.create_superuser(farm["user"], "", None)
AuthToken.objects.create(user=user, secret=farm["token"], description="quorvel fleet runs")
worker = Worker.objects.create(hostname=farm["worker"], state=Worker.STATE_OFFLINE, health=Worker.HEALTH_ACTIVE)
dt = DeviceType.objects.create(name="qemu")
for name, tag in farm["boards"]:
    device = Device.objects.create(hostname=name, device_type=dt, worker_host=worker, health=Device.HEALTH_GOOD)
    device.tags.add(Tag.objects.get_or_create(name=tag)[0])
with open(farm["worker_token_file"], "w") as f:
    f.write(worker.token + "\\n")
"""


def provision(boards):
    token_file = os.path.join(SECRETS, "worker-token")
    os.close(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600))
    farm = {"user": USER, "token": secret("api-token"), "worker": WORKER, "worker_token_file": token_file,
            "boards": [(board_name(n), board_tag(n)) for n in range(1, boards + 1)]}
    manage("shell", stdin=PROVISION.format(farm=json.dumps(farm)))
    return token_file


# --- up, down, status ------------------------------------------------------

def images():
    """The real-kernel platform's kernel and initramfs (scripts/vm-test builds them)."""
    if os.environ.get("QUORVEL_FARM_KERNEL") and os.environ.get("QUORVEL_FARM_INITRAMFS"):
        return os.path.abspath(os.environ["QUORVEL_FARM_KERNEL"]), os.path.abspath(os.environ["QUORVEL_FARM_INITRAMFS"])
    boot = os.path.join(VM, "kernel", "boot")
    kernels = sorted(f for f in os.listdir(boot) if f.startswith("vmlinuz-")) if os.path.isdir(boot) else []
    initramfs = os.path.join(VM, "quorvel", "tests", "platform", "initramfs.cpio.gz")
    if not kernels or not os.path.exists(initramfs):
        return None
    return os.path.join(boot, kernels[-1]), initramfs


def build_images():
    if images() is None:
        say(f"building the platform's kernel and initramfs in {VM} (scripts/vm-test --build-only)")
        subprocess.run([os.path.join(ROOT, "scripts", "vm-test"), "--build-only"], check=True, cwd=ROOT)
    return images()


def service_commands(worker_token_file):
    log = lambda name: os.path.join(LOG, f"{name}.log")
    drop = ["-u", SERVICE_USER, "-g", SERVICE_USER]
    return {
        "gunicorn": [*IN_PRIVATE_ROOT, "gunicorn3", "lava_server.wsgi", "--log-level", "info",
                     "--log-file", log("gunicorn"), *drop, "--worker-class", "eventlet", "--workers", "4",
                     "--bind", f"127.0.0.1:{PORTS['web']}", "--timeout", "120"],
        "publisher": [*IN_PRIVATE_ROOT, "lava-server", "manage", "lava-publisher", "--level", "INFO",
                      "--log-file", log("publisher"), "--host", "127.0.0.1", "--port", str(PORTS["publisher"]),
                      *drop],
        "scheduler": [*IN_PRIVATE_ROOT, "lava-server", "manage", "lava-scheduler", "--level", "INFO",
                      "--log-file", log("scheduler"), "--event-url", f"tcp://127.0.0.1:{PORTS['events']}", *drop],
        # The worker runs qemu and keeps its downloads: root, as lava-worker's
        # own service. It reads nothing of lava-server's.
        "worker": ["lava-worker", "--name", WORKER, "--url", URL, "--ws-url",
                   f"http://127.0.0.1:{PORTS['publisher']}/ws/", "--token-file", worker_token_file,
                   "--worker-dir", WORKER_DIR, "--log-file", log("worker"), "--level", "INFO"],
    }


def local_server():
    return Server(URL, secret("api-token"))


def farm_up(boards):
    if any(running_pid(s) for s in SERVICES):
        say("already up (scripts/farm status shows it; scripts/farm down stops it)")
        return 0
    start = time.monotonic()
    subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), "--farm"], check=True)
    build_images()
    # What a previous farm left (a half 'down') goes first.
    farm_down(quiet=True)
    busy = busy_ports()
    if busy:
        raise FarmError(f"ports in use on 127.0.0.1: {', '.join(busy)} (set QUORVEL_FARM_PORT to another base)")
    try:
        start_farm(boards)
    except BaseException:
        say(f"up failed: stopping what it started (logs in {LOG})")
        farm_down(quiet=True)
        raise
    say(f"up in {time.monotonic() - start:.0f} s: {URL}, {boards} boards, API token in {TOKEN_FILE}")
    say("a fleet run with a fault schedule per board: "
        "scripts/farm run --schedule clean --schedule refuse:2 --schedule late:3")
    return 0


def start_farm(boards):
    for d in (RUN, LOG, WORKER_DIR):
        os.makedirs(d, exist_ok=True)
    os.chmod(STATE, 0o755)
    # The services that drop to lavaserver write their logs and events socket.
    for d in (RUN, LOG):
        shutil.chown(d, SERVICE_USER, SERVICE_USER)
    # Django's log is opened by every lava-server process, root's 'manage' too.
    for name in ("django", "gunicorn", "publisher", "scheduler"):
        path = os.path.join(LOG, f"{name}.log")
        open(path, "a", encoding="utf-8").close()
        shutil.chown(path, SERVICE_USER, SERVICE_USER)
    start_database()
    write_private_root(boards)
    say("creating the server's tables")
    manage("migrate", "--noinput")
    worker_token = provision(boards)
    for name, command in service_commands(worker_token).items():
        start_service(name, command)
    server = local_server()
    if not wait_until(lambda: answers(server), 60, 0.5):
        raise FarmError(f"the server does not answer on {URL} (logs in {LOG})")
    if not wait_until(lambda: all(d["state"] == "Idle" for d in boards_state(server)) and
                      worker_state(server) == "Online", 60, 0.5):
        raise FarmError(f"the worker or the boards are not ready (logs in {LOG})")


def remove_job_dirs(tmp, prefix):
    """Removes the entries PREFIX<job id> in TMP (a link as a link, never
    what it leads to); the number removed. Other names, another farm's
    prefix among them, are left alone."""
    try:
        names = os.listdir(tmp)
    except FileNotFoundError:
        return 0
    removed = 0
    for name in names:
        if not (name.startswith(prefix) and re.fullmatch(r"[0-9]+", name[len(prefix):])):
            continue
        path = os.path.join(tmp, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
        removed += 1
    return removed


def farm_down(quiet=False):
    for name in reversed(SERVICES):
        stop_service(name)
    left = end_processes(marked_processes, 5)
    if left:
        say(f"stopped {left} processes of the farm that had left their services")
    stop_database()
    removed = remove_job_dirs(DISPATCHER_TMP, JOB_PREFIX)
    if removed:
        say(f"removed {removed} job directories the farm's jobs left in {DISPATCHER_TMP}")
    for d in (PRIVATE, SECRETS, WORKER_DIR, RUN):
        shutil.rmtree(d, ignore_errors=True)
    busy = busy_ports()
    if busy and not quiet:
        raise FarmError(f"ports still in use on 127.0.0.1: {', '.join(busy)}")
    if not quiet:
        say("down")
    return 0


def farm_status():
    up = 0
    for name in SERVICES:
        pid = running_pid(name)
        up += pid is not None
        print(f"{name:10} {'PID ' + str(pid) if pid else 'not running'}")
    if up == 0:
        print(f"farm: not running ({STATE})")
        return 1
    server = local_server()
    print(f"server     {URL} ({'answers' if answers(server) else 'does not answer'})")
    print(f"worker     {WORKER}: {worker_state(server)}")
    for d in boards_state(server):
        print(f"{d['hostname']:10} {d['state']}, {d['health']}")
    return 0 if up == len(SERVICES) else 1


def answers(server):
    try:
        server.call("system/version/")
        return True
    except ServerError:
        return False


def boards_state(server):
    try:
        return server.pages("devices/")
    except ServerError:
        return []


def worker_state(server):
    try:
        return server.call(f"workers/{WORKER}/")["state"]
    except ServerError:
        return "unknown"
