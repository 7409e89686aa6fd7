"""A client of a LAVA server's REST API (v0.2): the calls a fleet run makes,
each failure turned into one line that says what went wrong."""
import json
import time
import urllib.error
import urllib.parse
import urllib.request

# Pages of this many objects; the server's own default is 50.
PAGE = 100
# A silent server is called again after this many seconds.
RETRY_SECONDS = 1


# A proxy's answers while the server behind it is down or restarting.
GATEWAY_ERRORS = (502, 503, 504)


class ServerError(Exception):
    """A call that failed, with the line to show for it; ANSWER is the
    server's own answer to it, if it gave one; SILENT when the server gave
    none (unreachable, timed out, or a proxy's gateway error), so that the
    same call may succeed later."""

    def __init__(self, message, answer=None, silent=False):
        super().__init__(message)
        self.answer = answer
        self.silent = silent


def read_token(path):
    """The API token in PATH. A missing, unreadable or empty file is refused:
    a token is the lab's to give, never made up here."""
    try:
        with open(path, encoding="utf-8") as f:
            token = f.read().strip()
    except OSError as exc:
        raise ServerError(f"cannot read the token file {path}: {exc.strerror}") from None
    if not token or any(c.isspace() for c in token):
        raise ServerError(f"the token file {path} holds no token (one line, no spaces)")
    return token


def json_error(body):
    """The message of a JSON error answer: DRF's "detail", a list of texts, or the JSON itself."""
    try:
        answer = json.loads(body)
    except ValueError:
        return ""
    if isinstance(answer, dict):
        for key in ("detail", "message", "error"):
            if isinstance(answer.get(key), str):
                return answer[key]
    if isinstance(answer, list) and all(isinstance(a, str) for a in answer):
        return "; ".join(answer)
    return json.dumps(answer)


def server_answer(exc):
    """The server's own text for an HTTP error: its JSON error, or only the
    status and reason when it answered with anything else (an HTML page)."""
    body = exc.read().decode("utf-8", errors="replace")
    text = json_error(body) if "json" in (exc.headers.get("Content-Type") or "") else ""
    return f"HTTP {exc.code} {exc.reason}" + (f": {text}" if text else "")


def check_url(url):
    parsed = urllib.parse.urlsplit(url)
    if parsed.scheme not in ("http", "https") or not parsed.netloc:
        raise ServerError(f"not a server URL (http or https): {url}")
    return url.rstrip("/")


class Server:
    def __init__(self, url, token):
        self.url = check_url(url)
        self.token = token
        self.patience = None

    def be_patient(self, seconds, until, say):
        """From now on a GET that finds the server silent is made again, every
        RETRY_SECONDS, for SECONDS from the silence's start or until UNTIL (a
        time.monotonic()) if that is later; SAY tells the user when the server
        went silent and when it answers again. A POST is never made twice."""
        self.patience = (seconds, until, say)

    def call(self, path, data=None, raw=False):
        """GET PATH (or POST DATA as JSON) under /api/v0.2/; its JSON, or its text with RAW."""
        if data is not None or self.patience is None:
            return self.request(path, data, raw)
        seconds, until, say = self.patience
        silent_since = None
        while True:
            try:
                answer = self.request(path, None, raw)
            except ServerError as exc:
                now = time.monotonic()
                give_up = max(until, (silent_since or now) + seconds)
                if not exc.silent or now >= give_up:
                    raise
                if silent_since is None:
                    silent_since = now
                    say(f"{exc}: calling it again for up to {give_up - now:.0f} s")
                time.sleep(RETRY_SECONDS)
                continue
            if silent_since is not None:
                say(f"{self.url} answers again")
            return answer

    def request(self, path, data, raw):
        """One call: GET PATH, or POST DATA as JSON."""
        method = "POST" if data is not None else "GET"
        request = urllib.request.Request(
            f"{self.url}/api/v0.2/{path}", method=method,
            data=json.dumps(data).encode() if data is not None else None,
            headers={"Authorization": f"Token {self.token}", "Content-Type": "application/json",
                     "Accept": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                body = response.read().decode("utf-8", errors="replace")
        except urllib.error.HTTPError as exc:
            answer = server_answer(exc)
            if exc.code in (401, 403):
                raise ServerError(f"the server refused the token ({answer})", answer) from None
            raise ServerError(f"{method} /api/v0.2/{path}: {answer}", answer,
                              silent=exc.code in GATEWAY_ERRORS) from None
        except (urllib.error.URLError, OSError) as exc:
            why = getattr(exc, "reason", exc)
            raise ServerError(f"cannot reach {self.url}: {getattr(why, 'strerror', None) or why}",
                              silent=True) from None
        if raw:
            return body
        try:
            return json.loads(body)
        except ValueError:
            raise ServerError(f"{method} /api/v0.2/{path}: the server's answer is not JSON") from None

    def pages(self, path):
        """Every object of a listing, page by page (limit and offset)."""
        objects, offset = [], 0
        separator = "&" if "?" in path else "?"
        while True:
            page = self.call(f"{path}{separator}limit={PAGE}&offset={offset}")
            objects += page["results"]
            offset += len(page["results"])
            if not page.get("next") or not page["results"]:
                return objects

    def check_token(self):
        """The user the token belongs to; an anonymous answer means a refused token."""
        user = self.call("system/whoami/").get("user")
        if not user:
            raise ServerError("the server refused the token (it answers as an anonymous user)")
        return user
