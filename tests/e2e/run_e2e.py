#!/usr/bin/env python3
"""End-to-end tests of the real window and command bridge.

Starts WebKitWebDriver under xvfb-run, opens a session whose browser is the program (started with
--automation; the window loads its own start page) and runs the cases below in the page.

Adding a suite: a file suites/NAME.py (see load_suite_modules); tests/e2e/CMakeLists.txt runs
each such file's suite. Adding a case: append to CASES or to a suite's list. A case is a name and either
  invoke=(command, args), expect=("resolve" | "reject", value)  -- calls window.__varnwick.invoke
  script="...JS body..."                                        -- runs as an async script; it
        must call done(value) and the case passes when value is true (anything else is shown);
        it sees `fixture`, the object that the suite's builder in SUITE_FIXTURES made (or {})
  check=function(driver) -> (ok, shown)                         -- WebDriver calls from Python
  navigate="/path" before the check, to load another URL of our own origin first.
  test_host=True when the case needs a command only the test host answers (e2e_emit); such cases
        run only with --test-host.
A case that meets one of the desktop's own dialogs uses answer_dialog(): WebDriver reaches only
the web view, so the dialog is found on the X display by its title and a key is pressed in it.

Usage: run_e2e.py --binary PATH [--test-host] [--arg ARG ...] [--keep-display] [--suite NAME]
                  [--fresh-data-dir] [--artifacts DIR] [--case TEXT]
  --suite picks the case list from SUITES (default "window"); --fresh-data-dir starts the program
  with --data-dir naming a new, empty folder (the cases learn it from load_preferences); --artifacts
  names a folder for the screenshots that cases take (a subfolder per suite).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from harness.fixtures import (GOLDEN_CHECK, RECOVERY, ROUNDTRIP_ALT, ROUNDTRIP_HEAVY_FILES, ROUNDTRIP_HERO,
    ROUNDTRIP_KILLED_AFTER, b3sum, compare_fixture, game_client, import_fixture, make_installation,
    manifest_paths, quiet_proc, recovery_fixture, roundtrip_archive_contents, roundtrip_expected_writes,
    roundtrip_files, roundtrip_heavy_addon, roundtrip_trees, tree_snapshot, trees_unchanged, views_fixture,
    wine_prefix, write, write_bytes)
from harness.network import isolate_network
from harness.page import (BANNER_WATCH_SCRIPT, COMPAREVIEW_ROWS_SCRIPT, LAYOUT_SCRIPT, SHOWN_SCRIPT,
    VISIBLE_TEXTS_SCRIPT, backupsview_history, backupsview_notice, both_themes, call, catalogue, click,
    import_view_idle, invoke, onboarding_to_the_dashboard, open_route, pick, press, reload, roundtrip_export,
    save_preferences, scan_over, screenshot, scroll_to, select_the_fixture, set_window, shown, take_events,
    tick_label, value_of, wait_text, walk_present, walk_type)
from harness.program import (DATA_DIR_NAME, Program, RUN, fixture_dir, kill_at_progress, private_environment,
    program_processes, second_program)
from harness.webdriver import ELEMENT, INVOKE_SCRIPT, ORIGIN, PAGE_READY_SCRIPT, poll, wait_until
from harness.xdisplay import XDisplay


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


ISOLATED_SUITES = {"network"}


SUITES = {}
# Suites whose cases need files of their own: a builder taking the private home folder and
# answering the program's extra environment and the `fixture` object the scripts see.
SUITE_FIXTURES = {}


def load_suite_modules():
    """Each file of suites/ adds one suite: suites/NAME.py defines NAME_CASES (and, when its cases
    need files of their own, NAME_fixture). The files run in this module's namespace, so they use
    the helpers above directly; names of their own start with the suite's name."""
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "suites")
    if not os.path.isdir(folder):
        return
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith(".py") or entry.startswith("_"):
            continue
        name = entry[:-3]
        path = os.path.join(folder, entry)
        with open(path) as f:
            exec(compile(f.read(), path, "exec"), globals())
        SUITES[name] = globals()[f"{name.upper()}_CASES"]
        if f"{name}_fixture" in globals():
            SUITE_FIXTURES[name] = globals()[f"{name}_fixture"]


load_suite_modules()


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
    parser.add_argument("--suite", choices=sorted(SUITES), default="window")
    parser.add_argument("--fresh-data-dir", action="store_true",
                        help="start the program with --data-dir naming a new, empty folder")
    parser.add_argument("--case", help="run only the suite's cases whose name holds this text")
    parser.add_argument("--artifacts", help="folder for the screenshots the cases take")
    opts = parser.parse_args()
    cases = [c for c in SUITES[opts.suite] if not opts.case or opts.case in c["name"]]

    for tool in ["WebKitWebDriver"] + ([] if opts.keep_display else ["xvfb-run"]):
        if not shutil.which(tool):
            print(f"e2e: {tool} is not installed (scripts/install-deps.sh installs it)", file=sys.stderr)
            return 1
    if opts.suite in ISOLATED_SUITES and os.environ.get("VARNWICK_E2E_ISOLATED") != "1":
        return rerun_isolated()

    home = tempfile.mkdtemp(prefix="varnwick-e2e-")
    if opts.suite in ISOLATED_SUITES:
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
    if opts.suite in SUITE_FIXTURES:
        extra_env, fixture = SUITE_FIXTURES[opts.suite](home)
        env.update(extra_env)
    if opts.fresh_data_dir:
        RUN["data_dir"] = os.path.join(home, DATA_DIR_NAME)
        opts.arg += ["--data-dir", RUN["data_dir"]]
    RUN["binary"], RUN["args"] = opts.binary, opts.arg
    program = RUN["program"] = Program(command, env, opts.binary, opts.arg, os.path.join(home, "driver.log"))
    driver = program.driver
    passed = failed = 0
    suite = cases
    cases = [c for c in suite if opts.test_host or not c.get("test_host")]
    skipped = len(suite) - len(cases)
    try:
        program.wait_for_driver()
        if not opts.keep_display:
            with open(display_file) as f:
                RUN["display"], RUN["xauthority"] = f.read().split("\n")[:2]
        program.open_session()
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
        print("---- driver and program output ----\n" + program.output())
    finally:
        program.stop()
        shutil.rmtree(home, ignore_errors=True)
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    return 0 if failed == 0 and passed == len(cases) else 1


if __name__ == "__main__":
    sys.exit(main())
