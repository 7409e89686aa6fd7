"""A client of a LAVA server's REST API (v0.2): the calls a fleet run makes,
each failure turned into one line that says what went wrong."""
import http.client
import json
import ssl
import time
import urllib.error
import urllib.parse
import urllib.request

# Pages of this many objects; the server's own default is 50.
PAGE = 100
# A call that failed for a while is made again after this many seconds,
# twice as many each time up to the last.
BACK_OFF = (0.5, 8)
# How long one call waits for the server's answer.
TIMEOUT_SECONDS = 60

# Answers of a server that is restarting: its own 500 while its database
# does, or a proxy's while the server behind it is down.
TRANSIENT_ERRORS = (500, 502, 503, 504)


class ServerError(Exception):
    """A call that failed, with the line to show for it; ANSWER is the
    server's own answer to it, if it gave one. TRANSIENT when the same call
    may succeed later (a restarting server: a refused connection, a time-out,
    a dropped connection, HTTP 500, 502, 503 or 504); UNSENT when the
    request surely never reached the server (a refused connection), so that
    a POST may be made again."""

    def __init__(self, message, answer=None, transient=False, unsent=False):
        super().__init__(message)
        self.answer = answer
        self.transient = transient
        self.unsent = unsent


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


def transient_reason(why):
    """Whether a failure to reach the server may pass: a refused, reset or
    dropped connection or a time-out may, a TLS error or a name that does
    not resolve does not."""
    passing = (ConnectionError, TimeoutError, http.client.IncompleteRead)
    return isinstance(why, passing) and not isinstance(why, ssl.SSLError)


class Server:
    """A LAVA server's REST API. Each call that fails transiently is made
    again, after 0.5 s, 1 s, 2 s ... up to 8 s between tries, until it has
    failed for RETRY_SECONDS; SAY tells the user when the server stops
    answering and when it answers again. A POST is made again only when it
    surely did not reach the server; else the ServerError goes to the caller,
    who looks up whether it went through."""

    def __init__(self, url, token, retry_seconds=0, say=None):
        self.url = check_url(url)
        self.token = token
        self.retry_seconds = retry_seconds
        self.say = say or (lambda text: None)

    def call(self, path, data=None, raw=False, retry=True):
        """GET PATH (or POST DATA as JSON) under /api/v0.2/; its JSON, or its
        text with RAW. Without RETRY, one try."""
        failing_since, delay = None, BACK_OFF[0]
        while True:
            try:
                answer = self.request(path, data, raw)
            except ServerError as exc:
                now = time.monotonic()
                failing_since = failing_since or now
                left = failing_since + self.retry_seconds - now
                again = exc.transient and (data is None or exc.unsent)
                if not retry or not again or left <= 0:
                    raise
                if delay == BACK_OFF[0]:
                    self.say(f"{exc}: calling it again for up to {left:.0f} s")
                time.sleep(min(delay, left))
                delay = min(delay * 2, BACK_OFF[1])
                continue
            if failing_since is not None:
                self.say(f"{self.url} answers again")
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
            with urllib.request.urlopen(request, timeout=TIMEOUT_SECONDS) as response:
                body = response.read().decode("utf-8", errors="replace")
        except urllib.error.HTTPError as exc:
            answer = server_answer(exc)
            if exc.code in (401, 403):
                raise ServerError(f"the server refused the token ({answer})", answer) from None
            raise ServerError(f"{method} /api/v0.2/{path}: {answer}", answer,
                              transient=exc.code in TRANSIENT_ERRORS) from None
        except (urllib.error.URLError, http.client.HTTPException, OSError) as exc:
            why = getattr(exc, "reason", exc)
            text = getattr(why, "strerror", None) or str(why) or type(why).__name__
            raise ServerError(f"cannot reach {self.url}: {text}", transient=transient_reason(why),
                              unsent=isinstance(why, ConnectionRefusedError)) from None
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
