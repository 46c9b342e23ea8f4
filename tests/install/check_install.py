#!/usr/bin/env python3
"""What `cmake --install` puts down, installed into a temporary prefix: the program starts from
there (it finds its window module beside it), the launcher gives it the desktop's data folder
unless the caller names one, and the desktop entry starts the launcher with the emblem as icon.

Usage: check_install.py --build BUILD_DIR --source SOURCE_DIR [--cmake CMAKE]
"""

import argparse
import configparser
import os
import shutil
import subprocess
import sys
import tempfile

PROGRAM_DIR = os.path.join("lib", "varnwick")
APP_ID = "com.ostrel.varnwick"

# A stand-in for the program beside a copy of the launcher: it prints the arguments it was given.
ECHO_PROGRAM = '#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done\n'


def launcher_cases(home):
    """(what, environment, arguments, the program's arguments)."""
    data = os.path.join(home, "desktop data")
    default = os.path.join(home, ".local", "share", "varnwick")
    return [
        ("no arguments, XDG_DATA_HOME set", {"XDG_DATA_HOME": data}, [],
         ["--data-dir", os.path.join(data, "varnwick")]),
        ("no arguments, no XDG_DATA_HOME", {}, [], ["--data-dir", default]),
        ("a relative XDG_DATA_HOME is passed over", {"XDG_DATA_HOME": "relative"}, [], ["--data-dir", default]),
        ("the caller's --data-dir", {"XDG_DATA_HOME": data}, ["--data-dir", "/elsewhere"],
         ["--data-dir", "/elsewhere"]),
        ("--data-dir=PATH goes to the program, which refuses it", {}, ["--data-dir=/elsewhere"],
         ["--data-dir=/elsewhere"]),
        ("--version", {}, ["--version"], ["--version"]),
        ("another argument comes before the data folder", {}, ["--automation"],
         ["--automation", "--data-dir", default]),
    ]


def check(cmake, build, source, failures):
    prefix = tempfile.mkdtemp(prefix="varnwick-install-")
    try:
        subprocess.run([cmake, "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        program_dir = os.path.join(prefix, PROGRAM_DIR)
        program = os.path.join(program_dir, "varnwick")
        launcher = os.path.join(program_dir, "varnwick-launcher")
        for path in [program, launcher]:
            if not os.access(path, os.X_OK):
                failures.append(f"{path} is not an executable file")
        if not os.path.isfile(os.path.join(program_dir, "libvarnwick-shell.so")):
            failures.append("the window module is not beside the program")
        icon = os.path.join(prefix, "share", "icons", "hicolor", "scalable", "apps", APP_ID + ".svg")
        with open(os.path.join(source, "app", "embed", "varnwick-icon.svg"), "rb") as want, open(icon, "rb") as got:
            if want.read() != got.read():
                failures.append(f"{icon} is not the emblem")

        entry_path = os.path.join(prefix, "share", "applications", APP_ID + ".desktop")
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(entry_path, encoding="utf-8")
        fields = dict(entry["Desktop Entry"]) if entry.has_section("Desktop Entry") else {}
        want = {"Type": "Application", "Name": "Varnwick", "Exec": f'"{launcher}"', "Icon": APP_ID,
                "Terminal": "false"}
        for key, value in want.items():
            if fields.get(key) != value:
                failures.append(f"desktop entry {key}: {fields.get(key)!r}, not {value!r}")
        if shutil.which("desktop-file-validate"):
            validated = subprocess.run(["desktop-file-validate", entry_path], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True)
            if validated.returncode != 0 or "error" in validated.stdout:
                failures.append(f"desktop-file-validate: {validated.stdout}")

        # The installed program itself, through the launcher: --version, then a start that gets
        # as far as its arguments, which it reads only once its window module is loaded (without
        # it, it ends with code 2 and the loader's error).
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        version = subprocess.run([launcher, "--version"], stdout=subprocess.PIPE, text=True, env=env, timeout=60)
        if (version.returncode, version.stdout) != (0, "Varnwick 1.1.0\n"):
            failures.append(f"launcher --version: {version.returncode} {version.stdout!r}")
        started = subprocess.run([launcher, "--data-dir", "relative"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env, timeout=60)
        if started.returncode != 1 or not started.stderr.startswith("Varnwick: --data-dir requires an absolute path\n"):
            failures.append(f"the installed program's start: {started.returncode} {started.stderr!r}")

        # The launcher's arguments, with a stand-in program beside a copy of it.
        stand_in = os.path.join(prefix, "stand-in")
        os.makedirs(stand_in)
        shutil.copy2(launcher, stand_in)
        with open(os.path.join(stand_in, "varnwick"), "w") as f:
            f.write(ECHO_PROGRAM)
        os.chmod(os.path.join(stand_in, "varnwick"), 0o755)
        home = os.path.join(prefix, "home")
        for what, extra, args, want_args in launcher_cases(home):
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, **extra}
            got = subprocess.run([os.path.join(stand_in, "varnwick-launcher"), *args], stdout=subprocess.PIPE,
                                 text=True, env=env, timeout=60)
            if got.returncode != 0 or got.stdout.splitlines() != want_args:
                failures.append(f"launcher, {what}: {got.returncode} {got.stdout.splitlines()}, not {want_args}")
        without_home = subprocess.run([os.path.join(stand_in, "varnwick-launcher")], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, env={"PATH": os.environ.get("PATH", "")})
        if without_home.returncode != 1 or without_home.stdout or "--data-dir" not in without_home.stderr:
            failures.append(f"launcher without HOME: {without_home.returncode} {without_home.stderr!r}")
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--cmake", default="cmake")
    opts = parser.parse_args()
    failures = []
    check(opts.cmake, opts.build, opts.source, failures)
    for failure in failures:
        print(f"FAIL  {failure}")
    print("install: " + ("as a desktop needs it" if not failures else f"{len(failures)} faults"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
