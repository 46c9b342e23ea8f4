"""The program under test and the run around it: the state main() sets up, the program started
through its own WebKitWebDriver, a second program on the same data directory, and a crash in the
middle of a command."""

import os
import signal
import subprocess

from harness.webdriver import PAGE_READY_SCRIPT, SCRIPT_TIMEOUT_S, Driver, free_port, wait_until


# The display the program runs on and a folder of the run's own, known once main() set them up.
RUN = {"display": None, "xauthority": None, "home": None, "artifacts": None, "data_dir": None,
       "binary": None, "args": [], "program": None}


def fixture_dir(*parts):
    """A folder below the run's own folder, made on demand."""
    path = os.path.join(RUN["home"], "fixtures", *parts)
    os.makedirs(path, exist_ok=True)
    return path


# The data directory that --fresh-data-dir gives the program, inside the private home; a
# suite's fixture may prepare it.
DATA_DIR_NAME = "varnwick-data"


class Program:
    """One program driven by a WebKitWebDriver of its own: `command` starts the driver (under
    xvfb-run for the first program; later ones join its display through `env`)."""

    def __init__(self, command, env, binary, args, log_path):
        self.port = free_port()
        self.log = open(log_path, "w+")
        self.proc = subprocess.Popen(command + ["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.driver = Driver(self.port)
        self.binary = os.path.abspath(binary)
        self.args = args

    def wait_for_driver(self):
        driver = self.driver
        wait_until("WebKitWebDriver", lambda: driver.request("GET", "/status", timeout=5) is not None, 30)

    def open_session(self):
        driver = self.driver
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.binary, "args": ["--automation"] + self.args}}}}
        created = driver.request("POST", "/session", caps, timeout=120)
        driver.session = created["sessionId"]
        driver.s("POST", "/timeouts", {"script": SCRIPT_TIMEOUT_S * 1000})
        wait_until("the start page", lambda: driver.execute(PAGE_READY_SCRIPT), 60)

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()[-6000:]

    def stop(self):
        if self.driver.session:
            try:
                self.driver.s("DELETE", "", timeout=20)
            except Exception:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=20)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.log.close()


KILL_AT_PROGRESS_SCRIPT = """
// Starts the command and answers the first progress report of the stage with at least that many
// files done, or the command's own outcome when it ends first.
const [name, args, stage, files, done] = arguments;
const stop = window.__varnwick.listen('operation-progress', (p) => {
  if (p.stage === stage && p.completedFiles >= files) { stop(); done({seen: p}); }
});
window.__varnwick.invoke(name, args).then((v) => { stop(); done({ended: v}); }, (e) => { stop(); done({ended: e}); });
"""


def program_processes(program):
    """The ids of the program's own processes below the driver that started it."""
    parents, exes = {}, {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
                exes[int(entry)] = os.path.realpath(f"/proc/{entry}/exe")
            except OSError:
                pass
    below = {program.proc.pid}
    for _ in range(8):
        below |= {pid for pid, parent in parents.items() if parent in below}
    return [pid for pid in below if exes.get(pid) == os.path.realpath(program.binary)]


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def lower_priority(pid):
    """Sets every thread of the process to the lowest priority."""
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return
    for tid in threads:
        try:
            os.setpriority(os.PRIO_PROCESS, int(tid), 19)
        except OSError:
            pass  # ended meanwhile


def kill_at_progress(driver, name, args, stage, files=0):
    """Starts the command `name` in the page, ends the program at once (SIGKILL, as a crash or a
    power cut would) when the page sees a progress report of `stage` with at least `files` files
    done, and starts it again on the same data directory, in a new session of the same driver.
    Answers the report seen; fails when the command ended first."""
    program = RUN["program"]
    pids = program_processes(program)  # looked up first: the kill follows the report at once
    if not pids:
        raise RuntimeError("the program's process was not found")
    # The report travels through the page, the driver and this script before the kill: on a busy
    # machine the command could meanwhile run to its end. The program's threads give way to them
    # (threads it starts from now on take the priority of the thread that starts them).
    for pid in pids:
        lower_priority(pid)
    # The stages before may be long (a slow build, a busy machine); this session ends with the kill.
    driver.s("POST", "/timeouts", {"script": 300000})
    got = driver.s("POST", "/execute/async", {"script": KILL_AT_PROGRESS_SCRIPT,
                                              "args": [name, args, stage, files]}, timeout=330)
    if "seen" not in got:
        raise RuntimeError(f"{name} ended before a report of {stage}: {got}")
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    wait_until("the program's end", lambda: not any(running(pid) for pid in pids), 20)
    try:
        driver.s("DELETE", "", timeout=20)
    except Exception:
        pass  # the session died with its browser
    driver.session = None
    program.open_session()
    return got["seen"]


def private_environment(home):
    """The program's environment: a private home keeps the web view's caches and storage out of
    the user's."""
    env = dict(os.environ)
    env.update(HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               NO_AT_BRIDGE="1", WEBKIT_DISABLE_COMPOSITING_MODE="1")
    return env


def second_program(name):
    """Another program on the first one's display and data directory, with a home of its own;
    the caller stops it."""
    home = os.path.join(RUN["home"], name)
    os.makedirs(home, exist_ok=True)
    env = private_environment(home)
    env.update(DISPLAY=RUN["display"], XAUTHORITY=RUN["xauthority"] or "")
    program = Program([], env, RUN["binary"], RUN["args"], os.path.join(home, "driver.log"))
    try:
        program.wait_for_driver()
        program.open_session()
    except Exception:
        print("---- second program's output ----\n" + program.output())
        program.stop()
        raise
    return program
