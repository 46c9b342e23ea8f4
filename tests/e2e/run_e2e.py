#!/usr/bin/env python3
"""End-to-end tests of the real window and command bridge.

Starts WebKitWebDriver under xvfb-run, opens a session whose browser is the program (started with
--automation; the window loads its own start page) and runs the cases below in the page.

Adding a case: append to CASES. A case is a name and either
  invoke=(command, args), expect=("resolve" | "reject", value)  -- calls window.__varnwick.invoke
  script="...JS body..."                                        -- runs as an async script; it
        must call done(value) and the case passes when value is true (anything else is shown);
        it sees `fixture`, the object that the suite's builder in SUITE_FIXTURES made (or {})
  check=function(driver) -> (ok, shown)                         -- WebDriver calls from Python
  navigate="/path" before the check, to load another URL of our own origin first.
  test_host=True when the case needs a command only the test host answers (e2e_emit); such cases
        run only with --test-host.

Usage: run_e2e.py --binary PATH [--test-host] [--arg ARG ...] [--keep-display] [--suite NAME]
                  [--fresh-data-dir]
  --suite picks the case list from SUITES (default "window"); --fresh-data-dir starts the program
  with --data-dir naming a new, empty folder (the cases learn it from load_preferences).
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ORIGIN = "varnwick://localhost"

CASES = [
    dict(
        name="page is served from the embedded table",
        script="""
          const name = document.querySelector('[data-test="product-name"]');
          done(location.href.startsWith('varnwick://localhost/') && document.title === 'Varnwick' &&
               name !== null && name.textContent.trim() === 'Varnwick' &&
               document.querySelector('.v-application') !== null || {href: location.href,
               title: document.title, name: name && name.textContent});
        """,
    ),
    dict(
        name="the window opens at 1180 x 800",
        check=lambda d: (lambda r: (r["width"] == 1180 and r["height"] == 800, r))(d.s("GET", "/window/rect")),
    ),
    dict(
        name="the window cannot be made smaller than 640 x 540",
        check=lambda d: shrink_window(d),
    ),
    dict(
        name="unknown command is rejected",
        invoke=("x", {}),
        expect=("reject", "Command x not found"),
    ),
    dict(
        name="command names match byte for byte",
        invoke=("Cancel_scan", {"operationId": "a"}),
        expect=("reject", "Command Cancel_scan not found"),
    ),
    dict(
        name="cancel_scan resolves with null",
        invoke=("cancel_scan", {"operationId": "op-1"}),
        expect=("resolve", None),
    ),
    dict(
        name="an event reaches its listeners before the reply of the call that sent it",
        test_host=True,
        script="""
          const seen = [];
          const stop = window.__varnwick.listen('operation-progress', (p) => seen.push(p));
          const other = window.__varnwick.listen('operation-error', (p) => seen.push(['wrong', p]));
          window.__varnwick.invoke('e2e_emit', {event: 'operation-progress',
                                                payload: {operationId: 'op-2', stage: 's\\u2028"'}})
            .then((v) => {
              stop(); other();
              const ok = v === null && seen.length === 1 && seen[0].operationId === 'op-2' &&
                         seen[0].stage === 's\\u2028"';
              done(ok || seen);
            }, (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="a stopped listener hears nothing",
        test_host=True,
        script="""
          let heard = 0;
          const stop = window.__varnwick.listen('operation-finished', () => heard++);
          stop();
          window.__varnwick.invoke('e2e_emit', {event: 'operation-finished', payload: {}})
            .then(() => done(heard === 0 || heard), (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="many calls in flight each get their own answer",
        script="""
          const calls = [];
          for (let i = 0; i < 20; i++) {
            calls.push(window.__varnwick.invoke(i % 2 ? 'cancel_scan' : 'nope' + i, {operationId: 'x'})
              .then((v) => ['ok', v], (e) => ['err', e]));
          }
          Promise.all(calls).then((r) => done(r.every(([k, v], i) =>
            i % 2 ? k === 'ok' && v === null : k === 'err' && v === 'Command nope' + i + ' not found') || r));
        """,
    ),
    dict(
        name="the policy refuses connections to anything but the command channel",
        script="""
          fetch('/index.html').then(() => done('fetch of our own origin was allowed'),
                                    () => done(true));
        """,
    ),
    dict(
        name="navigation away from our origin is refused",
        script="""
          const before = location.href;
          location.href = 'https://example.invalid/';
          setTimeout(() => done(location.href === before || location.href), 500);
        """,
    ),
    dict(
        name="window.open opens nothing",
        script="""
          const w = window.open('varnwick://localhost/index.html');
          done(w === null || 'window.open returned a window');
        """,
    ),
    dict(
        name="an unknown path is answered with the entry page",
        navigate="/no/such/file.js",
        script="""
          const name = document.querySelector('[data-test="product-name"]');
          done(document.title === 'Varnwick' && name !== null || {title: document.title});
        """,
    ),
]

# The preference commands of the real program, through the real bridge. Run in order against one
# fresh data directory.
PREFERENCE_CASES = [
    dict(
        name="load_preferences in a new data directory answers the defaults",
        script="""
          window.__varnwick.invoke('load_preferences', {}).then((v) => {
            const p = v.preferences;
            done(p.language === 'en' && p.theme === 'dark' && p.onboardingCompleted === false &&
                 p.wowDirectories.length === 0 && p.selectedInstallation === null &&
                 v.writable === true && v.warningKey === null &&
                 typeof v.dataDirectory === 'string' && v.dataDirectory.startsWith('/') || v);
          }, (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="save_preferences stores the settings and keeps the installation list",
        script="""
          const preferences = {language: 'de', theme: 'light', onboardingCompleted: true,
                               wowDirectories: ['/not/stored'], selectedInstallation: '/not/stored'};
          window.__varnwick.invoke('save_preferences', {preferences}).then((v) => {
            const p = v.preferences;
            done(p.language === 'de' && p.theme === 'light' && p.onboardingCompleted === true &&
                 p.wowDirectories.length === 0 && p.selectedInstallation === null &&
                 v.warningKey === null || v);
          }, (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="save_preferences refuses an unknown member as an argument error",
        script="""
          const preferences = {language: 'en', theme: 'dark', onboardingCompleted: false, font: 1};
          window.__varnwick.invoke('save_preferences', {preferences}).then(
            (v) => done(['resolved', v]),
            (e) => done(typeof e === 'string' &&
                        e.startsWith('invalid args `preferences` for command `save_preferences`: ') || e));
        """,
    ),
    dict(
        name="change_data_directory refuses a folder that holds preferences and keeps the directory",
        script="""
          const preferences = {language: 'fr', theme: 'dark', onboardingCompleted: true};
          window.__varnwick.invoke('load_preferences', {}).then((before) =>
            window.__varnwick.invoke('change_data_directory',
                                     {directory: before.dataDirectory, preferences}).then(
              (v) => done(['resolved', v]),
              (e) => window.__varnwick.invoke('load_preferences', {}).then((after) =>
                done(e.code === 'DIRECTORY_IN_USE' && e.messageKey === 'errors.directoryInUse' &&
                     after.dataDirectory === before.dataDirectory &&
                     after.preferences.language === 'de' || [e, after]))));
        """,
    ),
    dict(
        name="change_data_directory refuses a relative folder",
        invoke=("change_data_directory", {"directory": "relative/data",
                                          "preferences": {"language": "en", "theme": "dark",
                                                          "onboardingCompleted": False}}),
        expect=("reject", {"code": "STORAGE_UNAVAILABLE", "messageKey": "errors.storage"}),
    ),
]



def make_installation(root):
    """A folder with the installation layout."""
    for sub in ("Interface/AddOns", "WTF"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    return root


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def wine_prefix(path):
    """A Wine prefix with its program folders, drive links and a system.reg without values."""
    for sub in ("drive_c/Program Files", "drive_c/Program Files (x86)", "drive_c/users/Public", "dosdevices"):
        os.makedirs(os.path.join(path, sub), exist_ok=True)
    os.symlink("../drive_c", os.path.join(path, "dosdevices", "c:"))
    write(os.path.join(path, "system.reg"), "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n")
    return path


def installations_fixture(home):
    """A game in a Wine prefix's program folder and one the installer's registry value names
    (both found by discovery), a game elsewhere to add by hand, and a folder holding none."""
    prefix = wine_prefix(os.path.join(home, "wine prefix"))
    retail = make_installation(os.path.join(prefix, "drive_c/Program Files (x86)/World of Warcraft/_retail_"))
    era = make_installation(os.path.join(prefix, "drive_c/Games/World of Warcraft/_classic_era_"))
    key = "SOFTWARE\\\\Blizzard Entertainment\\\\World of Warcraft"
    value = "C:\\\\Games\\\\World of Warcraft\\\\_classic_era_"
    with open(os.path.join(prefix, "system.reg"), "a", encoding="utf-8") as f:
        f.write(f'[{key}] 1700000000\n#time=1d9a1b2c3d4e5f6\n"InstallPath"="{value}"\n\n')
    classic = make_installation(os.path.join(home, "games/World of Warcraft/_classic_"))
    empty = os.path.join(home, "games/empty")
    os.makedirs(empty)
    fixture = dict(retail=retail, era=era, classic=classic, empty=empty)
    return {"WINEPREFIX": prefix}, fixture


def scan_fixture(home):
    """An installation with an addon and a character's SavedVariables, and a proc file system
    in which a Wine game client of that installation runs."""
    root = make_installation(os.path.join(home, "games/World of Warcraft/_retail_"))
    addon = os.path.join(root, "Interface/AddOns/MyAddon")
    write(os.path.join(addon, "MyAddon.toc"),
          "## Interface: 110002\n## Title: My Addon\n## SavedVariablesPerCharacter: MyAddonDB\nMyAddon.lua\n")
    # Enough files for progress before the end.
    for i in range(150):
        write(os.path.join(addon, f"media/file{i:03}.txt"), "x" * i)
    write(os.path.join(root, "WTF/Account/ACCOUNT/Realm/Hero/SavedVariables/MyAddon.lua"), "MyAddonDB = {}\n")
    proc = os.path.join(home, "proc", "4242")
    os.makedirs(proc)
    write(os.path.join(proc, "cmdline"), "C:\\Games\\World of Warcraft\\_retail_\\Wow.exe\0")
    write(os.path.join(proc, "environ"), "WINEDEBUG=-all\0")
    write(os.path.join(proc, "maps"), "7f0000000000-7f0000001000 r--p 00000000 08:01 1" + " " * 26 +
          os.path.join(root, "Wow.exe") + "\n")
    return {"VARNWICK_AUTOMATION_PROC_ROOT": os.path.join(home, "proc")}, dict(root=root)


# The installation-list commands, in order against one fresh data directory: the list starts
# empty, one game is added by hand, discovery finds the two in the Wine prefix.
INSTALLATION_CASES = [
    dict(
        name="list_installations of a new data directory is empty",
        invoke=("list_installations", {"discover": False}),
        expect=("resolve", {"installations": [], "selectedPath": None}),
    ),
    dict(
        name="add_installation adds the picked installation and selects it",
        script="""
          window.__varnwick.invoke('add_installation', {path: fixture.classic, select: true}).then((v) =>
            done(JSON.stringify(v) === JSON.stringify({installations: [{path: fixture.classic,
                 variant: 'classic', available: true, valid: true}], selectedPath: fixture.classic}) || v),
            (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="list_installations without discovery lists it and stores nothing new",
        script="""
          window.__varnwick.invoke('list_installations', {discover: false}).then((v) =>
            window.__varnwick.invoke('load_preferences', {}).then((p) =>
              done(v.installations.length === 1 && v.installations[0].path === fixture.classic &&
                   v.selectedPath === fixture.classic &&
                   JSON.stringify(p.preferences.wowDirectories) === JSON.stringify([fixture.classic]) || [v, p])),
            (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="list_installations with discovery finds the Wine prefix's installations and stores them",
        script="""
          const trimmed = (p) => p.replace(/\/+$/, '');
          window.__varnwick.invoke('list_installations', {discover: true}).then((v) =>
            window.__varnwick.invoke('load_preferences', {}).then((p) => {
              const listed = v.installations.map((r) => trimmed(r.path));
              const stored = p.preferences.wowDirectories.map(trimmed);
              const want = [fixture.classic, fixture.retail, fixture.era];
              done(listed.length === 3 && want.every((w) => listed.includes(w)) &&
                   want.every((w) => stored.includes(w)) && stored.length === 3 &&
                   v.installations.every((r) => r.valid && r.available) &&
                   v.selectedPath === fixture.classic || [v, p.preferences]);
            }), (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="select_installation selects a listed installation",
        script="""
          window.__varnwick.invoke('select_installation', {path: fixture.retail}).then((v) =>
            done(v.selectedPath === fixture.retail && v.installations.length === 3 || v),
            (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="remove_installation removes the selected installation and clears the selection",
        script="""
          window.__varnwick.invoke('remove_installation', {path: fixture.retail + '/'}).then((v) =>
            done(v.selectedPath === null && v.installations.length === 2 &&
                 !v.installations.some((r) => r.path === fixture.retail) || v),
            (e) => done(['rejected', e]));
        """,
    ),
    dict(
        name="select_installation refuses an installation that is not listed",
        script="""
          window.__varnwick.invoke('select_installation', {path: fixture.retail}).then(
            (v) => done(['resolved', v]),
            (e) => done(e.code === 'UNAUTHORIZED_INSTALLATION' && e.messageKey === 'errors.invalidInstallation' || e));
        """,
    ),
    dict(
        name="add_installation refuses a relative path",
        invoke=("add_installation", {"path": "games/World of Warcraft/_retail_"}),
        expect=("reject", {"code": "INVALID_INSTALLATION", "messageKey": "errors.invalidInstallation"}),
    ),
    dict(
        name="add_installation refuses a folder that holds no installation and stores nothing",
        script="""
          window.__varnwick.invoke('add_installation', {path: fixture.empty, select: true}).then(
            (v) => done(['resolved', v]),
            (e) => window.__varnwick.invoke('list_installations', {discover: false}).then((v) =>
              done(e.code === 'INVALID_INSTALLATION' && e.messageKey === 'errors.invalidInstallation' &&
                   v.installations.length === 2 && v.selectedPath === null || [e, v])));
        """,
    ),
    dict(
        name="add_installation refuses a select that is not a boolean",
        invoke=("add_installation", {"path": "/x", "select": "yes"}),
        expect=("reject", "invalid args `select` for command `add_installation`: "
                          "invalid type: string \"yes\", expected a boolean"),
    ),
]

# scan_installation on a fixture installation, with its events.
SCAN_CASES = [
    dict(
        name="scan_installation answers the inventory with progress and a succeeded outcome",
        script="""
          const events = [];
          const stops = ['operation-progress', 'operation-finished', 'operation-error'].map((name) =>
            window.__varnwick.listen(name, (p) => events.push([name, p])));
          const stop = () => stops.forEach((s) => s());
          window.__varnwick.invoke('add_installation', {path: fixture.root}).then(() =>
            window.__varnwick.invoke('scan_installation', {path: fixture.root, operationId: 'e2e-scan-1'}))
          .then((v) => {
            stop();
            const inv = v.inventory;
            const addon = inv.addons.find((a) => a.id === 'MyAddon');
            const toc = addon && addon.tocs[addon.activeToc];
            const config = inv.profiles.configurations.find((c) =>
              c.character === 'Hero' && c.savedVariables && c.addonIds.includes('MyAddon'));
            const progress = events.filter(([n]) => n === 'operation-progress').map(([, p]) => p);
            const finished = events.filter(([n]) => n === 'operation-finished').map(([, p]) => p);
            done(inv.installation.path === fixture.root && inv.complete === true && inv.fileCount === 152 &&
                 toc !== undefined && toc.title === 'My Addon' && config !== undefined &&
                 config.account === 'ACCOUNT' && config.realm === 'Realm' &&
                 progress.length >= 3 && progress.every((p) => p.operationId === 'e2e-scan-1' &&
                                                              p.stage === 'scan.enumerating') &&
                 progress[progress.length - 1].completedFiles === 152 &&
                 finished.length === 1 && finished[0].operationId === 'e2e-scan-1' &&
                 finished[0].status === 'succeeded' && events[events.length - 1][0] === 'operation-finished' &&
                 v.processStatus === 'running' || [v, events]);
          }, (e) => { stop(); done(['rejected', e, events]); });
        """,
    ),
    dict(
        name="scan_installation refuses an empty operation id",
        script="""
          window.__varnwick.invoke('scan_installation', {path: fixture.root, operationId: ''}).then(
            (v) => done(['resolved', v]),
            (e) => done(e.code === 'INVALID_OPERATION' && e.messageKey === 'errors.scanBusy' || e));
        """,
    ),
    dict(
        name="scan_installation refuses an operation id over 80 bytes",
        script="""
          window.__varnwick.invoke('scan_installation', {path: fixture.root, operationId: 'x'.repeat(81)}).then(
            (v) => done(['resolved', v]),
            (e) => done(e.code === 'INVALID_OPERATION' || e));
        """,
    ),
    dict(
        name="scan_installation refuses a folder that is not configured",
        invoke=("scan_installation", {"path": "/not/configured", "operationId": "e2e-scan-2"}),
        expect=("reject", {"code": "UNAUTHORIZED_INSTALLATION", "messageKey": "errors.invalidInstallation"}),
    ),
]

SUITES = {"window": CASES, "preferences": PREFERENCE_CASES, "installations": INSTALLATION_CASES,
          "scan": SCAN_CASES}
# Suites whose cases need files of their own: a builder taking the private home folder and
# answering the program's extra environment and the `fixture` object the scripts see.
SUITE_FIXTURES = {"installations": installations_fixture, "scan": scan_fixture}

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


def shrink_window(driver):
    driver.s("POST", "/window/rect", {"width": 300, "height": 200})
    inner = driver.execute("return [window.innerWidth, window.innerHeight]")
    driver.s("POST", "/window/rect", {"width": 1180, "height": 800})
    return inner == [640, 540], inner


def run_case(driver, case, fixture):
    if "navigate" in case:
        driver.s("POST", "/url", {"url": ORIGIN + case["navigate"]})
        wait_until("the page after navigation", lambda: driver.execute(PAGE_READY_SCRIPT), 30)
    if "check" in case:
        return case["check"](driver)
    if "invoke" in case:
        name, args = case["invoke"]
        got = driver.execute_async(INVOKE_SCRIPT, [name, args])
        want = {"outcome": case["expect"][0], "value": case["expect"][1]}
        return got == want, got
    script = "const fixture = arguments[0];\nconst done = arguments[arguments.length - 1];\n" + case["script"]
    got = driver.execute_async(script, [fixture])
    return got is True, got


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--test-host", action="store_true",
                        help="the binary is tests/e2e's test host: run its cases too")
    parser.add_argument("--arg", action="append", default=[], help="extra program argument")
    parser.add_argument("--keep-display", action="store_true",
                        help="use the current display instead of xvfb-run")
    parser.add_argument("--suite", choices=sorted(SUITES), default="window")
    parser.add_argument("--fresh-data-dir", action="store_true",
                        help="start the program with --data-dir naming a new, empty folder")
    opts = parser.parse_args()
    cases = SUITES[opts.suite]

    for tool in ["WebKitWebDriver"] + ([] if opts.keep_display else ["xvfb-run"]):
        if not shutil.which(tool):
            print(f"e2e: {tool} is not installed (scripts/install-deps.sh installs it)", file=sys.stderr)
            return 1

    port = free_port()
    home = tempfile.mkdtemp(prefix="varnwick-e2e-")
    env = dict(os.environ)
    # A private home keeps the web view's caches and storage out of the user's.
    env.update(HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               NO_AT_BRIDGE="1", WEBKIT_DISABLE_COMPOSITING_MODE="1")
    command = ["WebKitWebDriver", f"--port={port}"]
    if not opts.keep_display:
        command = ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24"] + command
    fixture = {}
    if opts.suite in SUITE_FIXTURES:
        extra_env, fixture = SUITE_FIXTURES[opts.suite](home)
        env.update(extra_env)
    if opts.fresh_data_dir:
        opts.arg += ["--data-dir", os.path.join(home, "varnwick-data")]
    log = open(os.path.join(home, "driver.log"), "w+")
    proc = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    driver = Driver(port)
    passed = failed = 0
    suite = cases
    cases = [c for c in suite if opts.test_host or not c.get("test_host")]
    skipped = len(suite) - len(cases)
    try:
        wait_until("WebKitWebDriver", lambda: driver.request("GET", "/status", timeout=5) is not None, 30)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(opts.binary), "args": ["--automation"] + opts.arg}}}}
        created = driver.request("POST", "/session", caps, timeout=120)
        driver.session = created["sessionId"]
        driver.s("POST", "/timeouts", {"script": 30000})
        wait_until("the start page", lambda: driver.execute(PAGE_READY_SCRIPT), 60)
        for case in cases:
            try:
                ok, got = run_case(driver, case, fixture)
            except Exception as e:
                ok, got = False, f"error: {e}"
            if ok:
                passed += 1
                print(f"PASS  {case['name']}")
            else:
                failed += 1
                print(f"FAIL  {case['name']}: got {json.dumps(got)}")
    except Exception as e:
        failed += 1
        print(f"FAIL  set-up: {e}")
        log.flush()
        log.seek(0)
        print("---- driver and program output ----\n" + log.read()[-6000:])
    finally:
        if driver.session:
            try:
                driver.s("DELETE", "", timeout=20)
            except Exception:
                pass
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=20)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        log.close()
        shutil.rmtree(home, ignore_errors=True)
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    return 0 if failed == 0 and passed == len(cases) else 1


if __name__ == "__main__":
    sys.exit(main())
