"""A disk with a volatile write cache under the program, and power cuts of it: the FUSE file
system varnwick-volatile-fs (tests/support/volatile_fs) keeps every file's written bytes in its
memory until that file is flushed; killing it is the power cut."""

import os
import signal
import subprocess

from harness.program import RUN, program_processes, running
from harness.webdriver import wait_until


def mounted(path):
    """Whether `path` is a mount point now (read from the mount table, so that a dead FUSE mount,
    whose stat fails, still counts)."""
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == path:
                return True
    return False


class VolatileDisk:
    """varnwick-volatile-fs over `backing`, mounted at `mountpoint`. The tool is the one built
    beside the program under test."""

    def __init__(self, backing, mountpoint):
        self.tool = os.path.join(os.path.dirname(os.path.abspath(RUN["binary"])), "varnwick-volatile-fs")
        self.backing, self.mountpoint = backing, mountpoint
        self.trip_file = mountpoint.rstrip("/") + ".tripped"
        self.log_path = mountpoint.rstrip("/") + ".log"
        self.proc = None
        os.makedirs(backing, exist_ok=True)
        os.makedirs(mountpoint, exist_ok=True)

    def mount(self, freeze=None):
        """Mounts the file system; with `freeze` (count, pattern) it stops answering once the
        count-th rename to a name matching the pattern is done (see tripped)."""
        if not os.path.exists(self.tool):
            raise RuntimeError(f"{self.tool} is not built (the test build makes it)")
        if os.path.exists(self.trip_file):
            os.remove(self.trip_file)
        extra = ["--freeze-after-rename", f"{freeze[0]}:{freeze[1]}", "--tripped", self.trip_file] if freeze else []
        with open(self.log_path, "a") as log:
            self.proc = subprocess.Popen([self.tool, self.backing, self.mountpoint, *extra, "-f",
                                          "-o", "default_permissions,fsname=varnwick-volatile,max_threads=16"],
                                         stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_until(f"the volatile disk mounted at {self.mountpoint}",
                       lambda: self.proc.poll() is not None or (mounted(self.mountpoint) and
                                                                os.path.isdir(self.mountpoint)), 30)
        except RuntimeError:
            self.kill()
            raise
        if self.proc.poll() is not None:
            raise RuntimeError(f"varnwick-volatile-fs cannot mount {self.mountpoint} here (exit "
                               f"{self.proc.returncode}): {self.log()}")

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()[-2000:]

    def tripped(self):
        return os.path.exists(self.trip_file)

    def kill(self):
        """The cut itself: the file system's process ends at once, and with it every byte it held
        unflushed."""
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)

    def detach(self):
        """After kill: waits for the process, then takes the dead mount away."""
        if self.proc is not None:
            self.proc.wait(timeout=30)
            self.proc = None
        if mounted(self.mountpoint):
            subprocess.run(["umount", "-l", self.mountpoint], check=True, timeout=30)
        wait_until(f"{self.mountpoint} unmounted", lambda: not mounted(self.mountpoint), 30)


def cut_power(disk):
    """A power cut under the running program: the program and the disk stop together (the
    program first, so that it writes nothing after the disk is gone), the unflushed bytes are
    lost, and the disk is detached; the program's WebDriver session ends with it."""
    program = RUN["program"]
    pids = program_processes(program)
    if not pids:
        raise RuntimeError("the program's process was not found")
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    disk.kill()
    wait_until("the program's end", lambda: not any(running(pid) for pid in pids), 30)
    disk.detach()
    driver = program.driver
    try:
        driver.s("DELETE", "", timeout=20)
    except Exception:
        pass  # the session died with its browser
    driver.session = None


def power_on(disk, freeze=None):
    """Mounts the disk again (stopping at `freeze` when given, see VolatileDisk.mount) and starts
    the program again on the same data directory, in a new session of the same driver."""
    disk.mount(freeze)
    RUN["program"].open_session()
