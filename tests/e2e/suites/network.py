# What page script could reach beyond the window, run in a network namespace of the suite's own
# with listeners on the loopback addresses (see isolate_network).

from harness.page import click
from harness.program import RUN

# The runner starts this suite again in network and mount namespaces of its own.
NETWORK_ISOLATED = True


def reaches_nothing(script, want, then=None):
    """A check: `script` (an async page script) runs, then `then` (WebDriver calls) when given, the
    listener must stay quiet (Listener.quiet), and want(the values) must hold; `then` answers a
    function that tells its value once the listener was heard."""
    def check(driver):
        listener = RUN["listener"]
        listener.take()
        got = [driver.execute_async(script, [])]
        after = then(driver) if then else None
        heard = listener.quiet()
        if after:
            got.append(after())
        return not heard and want(*got), {"page": got, "heard": heard}
    return check


FETCH_SCRIPT = """
const done = arguments[arguments.length - 1];
const refused = [];
document.addEventListener('securitypolicyviolation', (e) => refused.push(e.blockedURI));
const tries = [
  fetch('http://ipc.localhost/x'),
  fetch('http://ipc.localhost/y', {method: 'POST', body: 'data', mode: 'no-cors'}),
  fetch('http://127.0.0.1/z'),
];
navigator.sendBeacon('http://ipc.localhost/beacon', 'data');
// The policy's refusals are told by events of their own, after the fetches failed.
Promise.all(tries.map((p) => p.then(() => 'answered', () => 'refused'))).then((outcomes) => {
  const started = Date.now();
  const told = () => refused.some((u) => u.startsWith('http://ipc.localhost')) || Date.now() - started > 10000;
  const look = () => (told() ? done({outcomes, refused}) : setTimeout(look, 20));
  look();
});
"""

PRECONNECT_SCRIPT = """
const done = arguments[arguments.length - 1];
const before = location.href;
const targets = ['http://127.0.0.1/', 'https://127.0.0.1/', 'http://[::1]/', 'http://ipc.localhost/',
                 'https://varnwick-e2e.test/', 'http://prefetch.varnwick-e2e.test/'];
for (const href of targets) {
  for (const rel of ['preconnect', 'dns-prefetch']) {
    const link = document.createElement('link');
    link.rel = rel;
    link.href = href;
    document.head.appendChild(link);
  }
}
for (const href of targets) {
  const a = document.createElement('a');
  a.href = href + 'clicked';
  a.ping = 'http://127.0.0.1/ping';
  a.textContent = href;
  a.className = 'e2e-outside';
  a.dataset.e2eOutside = String(document.querySelectorAll('.e2e-outside').length);
  a.style.cssText = 'display: block; position: relative; z-index: 10000; background: white';
  document.body.prepend(a);
}
// Drawn, and still the same page.
requestAnimationFrame(() => requestAnimationFrame(() => done(location.href === before || location.href)));
"""

OUTSIDE_LINKS_GONE_SCRIPT = """
const before = arguments[0];
document.querySelectorAll('.e2e-outside').forEach((a) => a.remove());
return location.href === before;
"""


def click_outside_links(driver):
    """Clicks each link PRECONNECT_SCRIPT added with the pointer, as a user would; answers what
    tells, once the listener was heard, that the page stayed."""
    before = driver.execute("return location.href")
    for index in range(driver.execute("return document.querySelectorAll('.e2e-outside').length")):
        click(driver, f'[data-e2e-outside="{index}"]')
    return lambda: driver.execute(OUTSIDE_LINKS_GONE_SCRIPT, [before])

NETWORK_CASES = [
    dict(
        name="page script reaches no loopback service through the policy",
        check=reaches_nothing(FETCH_SCRIPT, lambda got: isinstance(got, dict) and
                              all(o == "refused" for o in got["outcomes"]) and
                              any(u.startswith("http://ipc.localhost") for u in got["refused"])),
    ),
    dict(
        name="preconnects, prefetched names and refused links open no connection and ask no resolver",
        check=reaches_nothing(PRECONNECT_SCRIPT, lambda added, clicked: added is True and clicked is True,
                              then=click_outside_links),
    ),
]
