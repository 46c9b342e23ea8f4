#!/usr/bin/env python3
"""End-to-end tests of the real window and command bridge.

Starts WebKitWebDriver under xvfb-run, opens a session whose browser is the program (started with
--automation; the window loads its own start page) and runs one suite's cases in the page. The
suites are the files of suites/, the harness they share is the package harness/; README.md tells
how to add a suite or a case.

Usage: run_e2e.py --binary PATH [--test-host] [--arg ARG ...] [--keep-display] [--suite NAME]
                  [--fresh-data-dir] [--artifacts DIR] [--case TEXT]
  --suite names the suite, suites/NAME.py (default "window"); --fresh-data-dir starts the program
  with --data-dir naming a new, empty folder (the cases learn it from load_preferences); --artifacts
  names a folder for the screenshots that cases take (a subfolder per suite).
"""

import argparse
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import types

from harness.network import isolate_network
from harness.program import DATA_DIR_NAME, RUN, Program, private_environment
from harness.webdriver import INVOKE_SCRIPT, ORIGIN, PAGE_READY_SCRIPT, wait_until

SUITES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "suites")


def suite_names():
    """The suites: a file suites/NAME.py each, but for files whose name starts with "_"."""
    return sorted(entry[:-3] for entry in os.listdir(SUITES_DIR)
                  if entry.endswith(".py") and not entry.startswith("_"))


def load_suite(name):
    """suites/NAME.py as a module of its own: its list of cases NAME_CASES, its fixture
    NAME_fixture when its cases need files of their own (a builder taking the private home
    folder and answering the program's extra environment and the `fixture` object the scripts
    see), NAME_teardown when what the fixture set up must be taken down before the private home
    folder is removed, NAME_DATA_DIR when --fresh-data-dir names another folder of the home than
    DATA_DIR_NAME (one the fixture prepares), and NAME_ISOLATED when it runs in a network of its
    own (see rerun_isolated)."""
    spec = importlib.util.spec_from_file_location(f"suites.{name}", os.path.join(SUITES_DIR, f"{name}.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return types.SimpleNamespace(cases=getattr(module, f"{name.upper()}_CASES"),
                                 fixture=getattr(module, f"{name}_fixture", None),
                                 teardown=getattr(module, f"{name}_teardown", None),
                                 data_dir=getattr(module, f"{name.upper()}_DATA_DIR", DATA_DIR_NAME),
                                 isolated=getattr(module, f"{name.upper()}_ISOLATED", False))


def rerun_isolated():
    """Runs this script again in network and mount namespaces of its own; answers its exit code."""
    command = ["unshare", "--net", "--mount"]
    if os.geteuid() != 0:
        command.append("--map-root-user")
    env = dict(os.environ, VARNWICK_E2E_ISOLATED="1")
    try:
        return subprocess.call(command + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env)
    except OSError as e:
        print(f"e2e: cannot isolate the network: {e}", file=sys.stderr)
        return 1


def remove_in_background(home):
    """Removes the private home in a process of its own that the run does not wait for: tens of
    thousands of fixture files take tens of seconds to unlink on a busy disk, and nothing reads
    them once the program has stopped. The removal stays on the home's own file system, so a
    mount that a teardown left behind is not emptied through it."""
    subprocess.Popen(["rm", "-rf", "--one-file-system", "--", home], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def run_case(driver, case, fixture):
    if "navigate" in case:
        driver.s("POST", "/url", {"url": ORIGIN + case["navigate"]})
        wait_until("the page after navigation", lambda: driver.execute(PAGE_READY_SCRIPT), 30)
    if "check" in case:
        return case["check"](driver, fixture) if case.get("fixture") else case["check"](driver)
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
    parser.add_argument("--suite", choices=suite_names(), default="window")
    parser.add_argument("--fresh-data-dir", action="store_true",
                        help="start the program with --data-dir naming a new, empty folder")
    parser.add_argument("--case", help="run only the suite's cases whose name holds this text")
    parser.add_argument("--artifacts", help="folder for the screenshots the cases take")
    opts = parser.parse_args()
    suite = load_suite(opts.suite)
    cases = [c for c in suite.cases if not opts.case or opts.case in c["name"]]

    for tool in ["WebKitWebDriver"] + ([] if opts.keep_display else ["xvfb-run"]):
        if not shutil.which(tool):
            print(f"e2e: {tool} is not installed (scripts/install-deps.sh installs it)", file=sys.stderr)
            return 1
    if suite.isolated and os.environ.get("VARNWICK_E2E_ISOLATED") != "1":
        return rerun_isolated()

    home = tempfile.mkdtemp(prefix="varnwick-e2e-")
    if suite.isolated:
        isolate_network(home)
    env = private_environment(home)
    command = []
    display_file = os.path.join(home, "display")
    RUN["home"] = home
    RUN["artifacts"] = opts.artifacts and os.path.join(opts.artifacts, opts.suite)
    RUN["display"] = os.environ.get("DISPLAY")
    if not opts.keep_display:
        # xvfb-run picks a free display and its key; the cases that meet a dialog need both.
        command = ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24",
                   "sh", "-c", 'printf "%s\\n%s\\n" "$DISPLAY" "$XAUTHORITY" > "$0" && exec "$@"',
                   display_file]
    fixture = {}
    RUN["binary"] = opts.binary
    if suite.fixture:
        started = time.monotonic()
        extra_env, fixture = suite.fixture(home)
        env.update(extra_env)
        print(f"fixture made ({time.monotonic() - started:.1f} s)")
    if opts.fresh_data_dir:
        RUN["data_dir"] = os.path.join(home, suite.data_dir)
        opts.arg += ["--data-dir", RUN["data_dir"]]
    RUN["binary"], RUN["args"] = opts.binary, opts.arg
    program = RUN["program"] = Program(command, env, opts.binary, opts.arg, os.path.join(home, "driver.log"))
    driver = program.driver
    passed = failed = 0
    chosen = cases
    cases = [c for c in chosen if opts.test_host or not c.get("test_host")]
    skipped = len(chosen) - len(cases)
    try:
        program.wait_for_driver()
        if not opts.keep_display:
            with open(display_file) as f:
                RUN["display"], RUN["xauthority"] = f.read().split("\n")[:2]
        program.open_session()
        for case in cases:
            try:
                started = time.monotonic()
                ok, got = run_case(driver, case, fixture)
            except Exception as e:
                ok, got = False, f"error: {e}"
            if ok:
                passed += 1
                print(f"PASS  {case['name']} ({time.monotonic() - started:.1f} s)")
            else:
                failed += 1
                print(f"FAIL  {case['name']} ({time.monotonic() - started:.1f} s): got {json.dumps(got)}")
    except Exception as e:
        failed += 1
        print(f"FAIL  set-up: {e}")
        print("---- driver and program output ----\n" + program.output())
    finally:
        started = time.monotonic()
        program.stop()
        print(f"program stopped ({time.monotonic() - started:.1f} s)")
        started = time.monotonic()
        if suite.teardown:
            suite.teardown()
        remove_in_background(home)
        print(f"teardown done ({time.monotonic() - started:.1f} s)")
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    return 0 if failed == 0 and passed == len(cases) else 1


if __name__ == "__main__":
    sys.exit(main())
