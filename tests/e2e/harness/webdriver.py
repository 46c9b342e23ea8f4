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
        return self.s("POST", "/execute/async", {"script": script, "args": args})

    def execute(self, script, args=()):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, probe, limit=60.0):
    end = time.monotonic() + limit
    last = None
    while time.monotonic() < end:
        try:
            if probe():
                return
        except Exception as e:  # the service may not answer yet
            last = e
        time.sleep(0.2)
    raise RuntimeError(f"gave up waiting for {what}: {last}")


def poll(what, probe, limit=30.0):
    """The first value of probe() that is not None."""
    seen = {}
    wait_until(what, lambda: seen.update(value=probe()) or seen["value"] is not None, limit)
    return seen["value"]
