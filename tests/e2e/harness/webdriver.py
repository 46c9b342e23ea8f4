"""The WebDriver client: the calls to WebKitWebDriver's HTTP service and the waits the cases use."""

import json
import socket
import time
import urllib.error
import urllib.request


ORIGIN = "varnwick://localhost"


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


INVOKE_SCRIPT = """
const [name, args, done] = arguments;
window.__varnwick.invoke(name, args).then(
  (value) => done({outcome: 'resolve', value}),
  (value) => done({outcome: 'reject', value}));
"""

PAGE_READY_SCRIPT = """
return document.readyState === 'complete' && !!window.__varnwick &&
       document.querySelector('[data-test="product-name"]') !== null;
"""

# How long one script in the page may take, a command's answer included: an import's flushes wait
# for everything else the machine has written to the same disk, which on a busy machine takes
# seconds to tens of seconds.
SCRIPT_TIMEOUT_S = 120


class WebDriverError(Exception):
    pass


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def s(self, method, path, body=None, timeout=60):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)

    def execute_async(self, script, args):
        # The page's own bound (the session's script timeout) ends a call that hangs; this one
        # only keeps the connection open longer than that.
        return self.s("POST", "/execute/async", {"script": script, "args": args}, timeout=SCRIPT_TIMEOUT_S + 30)

    def execute(self, script, args=()):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The one bound of a step's wait, unless the step names a longer one (a scan or an import of a
# large fixture on a loaded machine).
LIMIT = 30.0

# How often a wait looks again at what it waits for: each look is a call into the page, so a
# shorter interval costs the page's process more than it gains.
POLL_INTERVAL = 0.05


def wait_until(what, probe, limit=LIMIT, interval=POLL_INTERVAL):
    """Waits until probe() is true, looking every `interval` seconds; after `limit` seconds fails
    with a message naming `what` was waited for and the last thing probe() raised."""
    end = time.monotonic() + limit
    last = None
    while True:
        try:
            if probe():
                return
        except Exception as e:  # the service may not answer yet
            last = e
        if time.monotonic() >= end:
            raise RuntimeError(f"gave up after {limit:g} s waiting for {what}" + (f": {last}" if last else ""))
        time.sleep(interval)


def poll(what, probe, limit=LIMIT):
    """The first value of probe() that is not None."""
    seen = {}
    wait_until(what, lambda: seen.update(value=probe()) or seen["value"] is not None, limit)
    return seen["value"]
