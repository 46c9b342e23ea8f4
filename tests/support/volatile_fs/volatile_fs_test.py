#!/usr/bin/env python3
"""What varnwick-volatile-fs keeps over a power cut, checked against its backing folder: the
bytes of a file flushed by fsync or fdatasync (also through a descriptor opened for reading),
every name at once, and nothing of what was written and not flushed; reads before the cut see
the unflushed bytes merged over the flushed ones, truncations included. Then its stop at a chosen
rename. Needs /dev/fuse and the right to mount (root).

Usage: volatile_fs_test.py PATH_OF_varnwick-volatile-fs
"""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

RENAME_NOREPLACE, RENAME_EXCHANGE = 1, 2
LIBC = ctypes.CDLL(None, use_errno=True)


def mounted(path):
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        return any(line.split()[4] == path for line in f)


class Disk:
    def __init__(self, tool, home, freeze=None):
        self.backing, self.mnt = os.path.join(home, "backing"), os.path.join(home, "mnt")
        self.trip = os.path.join(home, "tripped")
        os.makedirs(self.backing, exist_ok=True)
        os.makedirs(self.mnt, exist_ok=True)
        extra = ["--freeze-after-rename", freeze, "--tripped", self.trip] if freeze else []
        self.proc = subprocess.Popen([tool, self.backing, self.mnt, *extra, "-f", "-o", "default_permissions"],
                                     stderr=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while not mounted(self.mnt):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise SystemExit(f"volatile_fs_test: cannot mount {self.mnt} (exit {self.proc.poll()})")
            time.sleep(0.05)

    def path(self, name):
        return os.path.join(self.mnt, name)

    def cut(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        subprocess.run(["umount", "-l", self.mnt], check=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, flush=None, mode="wb"):
    with open(path, mode) as f:
        f.write(data)
        f.flush()
        if flush:
            flush(f.fileno())


def rename2(folder, old, new, flags):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        r = LIBC.renameat2(fd, old.encode(), fd, new.encode(), flags)
        return 0 if r == 0 else ctypes.get_errno()
    finally:
        os.close(fd)


def main():
    tool = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="volatile-fs-test-")
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    try:
        disk = Disk(tool, home)
        page = bytes(range(256)) * 16
        write(disk.path("flushed"), page * 3, os.fsync)
        write(disk.path("datasynced"), b"d" * 5000, os.fdatasync)
        write(disk.path("unflushed"), b"lost")
        write(disk.path("flushed"), b"X" * 10, mode="r+b")        # over flushed bytes, not flushed
        write(disk.path("grown"), b"g" * 100, os.fsync)
        os.truncate(disk.path("grown"), 9000)                     # extended by a truncation, not flushed
        write(disk.path("cut short"), b"c" * 9000, os.fsync)
        os.truncate(disk.path("cut short"), 5000)
        write(disk.path("cut short"), b"e", mode="r+b")
        fd = os.open(disk.path("cut short"), os.O_RDONLY)         # flushed through a read-only descriptor
        os.fsync(fd)
        os.close(fd)
        write(disk.path("emptied"), b"full", os.fsync)
        write(disk.path("emptied"), b"")                          # O_TRUNC, not flushed
        write(disk.path("temp"), b"new content")
        os.rename(disk.path("temp"), disk.path("target"))        # renamed before its bytes were flushed
        os.link(disk.path("datasynced"), disk.path("linked"))
        write(disk.path("linked"), b"L", mode="r+b")              # one inode: both names see it
        os.mkdir(disk.path("folder"))
        write(disk.path("a"), b"a", os.fsync)
        write(disk.path("b"), b"b", os.fsync)

        expect("read of bytes written over flushed ones", read(disk.path("flushed"))[:12], b"X" * 10 + page[10:12])
        expect("size of a file grown by a truncation", os.stat(disk.path("grown")).st_size, 9000)
        expect("bytes of a file grown by a truncation", read(disk.path("grown")), b"g" * 100 + b"\0" * 8900)
        expect("the hard link's bytes", read(disk.path("datasynced"))[:2], b"Ld")
        expect("a no-replace rename over a file", rename2(disk.mnt, "a", "b", RENAME_NOREPLACE), 17)
        expect("an exchange", rename2(disk.mnt, "a", "b", RENAME_EXCHANGE), 0)
        expect("the exchanged bytes", (read(disk.path("a")), read(disk.path("b"))), (b"b", b"a"))
        expect("an unknown rename flag", rename2(disk.mnt, "a", "c", 4), 22)
        expect("the file system's type", subprocess.run(["stat", "-f", "-c", "%t", disk.mnt], stdout=subprocess.PIPE,
                                                         text=True).stdout.strip(), "65735546")
        dfd = os.open(disk.path("folder"), os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(dfd)
        os.close(dfd)
        os.sync()  # syncfs of every file system: it reaches no FUSE server
        disk.cut()

        backing = lambda name: read(os.path.join(disk.backing, name))
        expect("flushed bytes after the cut", backing("flushed"), page * 3)
        expect("fdatasynced bytes after the cut", backing("datasynced"), b"d" * 5000)
        expect("an unflushed new file after the cut", backing("unflushed"), b"")
        expect("a file grown and not flushed after the cut", backing("grown"), b"g" * 100)
        expect("a file cut short and flushed", backing("cut short"), b"e" + b"c" * 4999)
        expect("a file emptied and not flushed", backing("emptied"), b"full")
        expect("a rename target whose bytes were not flushed", (backing("target"),
                                                                os.path.exists(os.path.join(disk.backing, "temp"))),
               (b"", False))
        expect("the folder made", os.path.isdir(os.path.join(disk.backing, "folder")), True)

        # The stop at the second rename onto a name matching "j*": that rename is done, nothing after it.
        stop = Disk(tool, home, freeze="2:j*")
        write(stop.path("x"), b"1", os.fsync)
        os.rename(stop.path("x"), stop.path("j1"))
        write(stop.path("y"), b"2", os.fsync)
        mover = subprocess.Popen([sys.executable, "-c", "import os, sys; os.rename(sys.argv[1], sys.argv[2]); "
                                  "open(sys.argv[3], 'w').close()", stop.path("y"), stop.path("j2"), stop.path("after")])
        end = time.monotonic() + 20
        while not os.path.exists(stop.trip) and time.monotonic() < end:
            time.sleep(0.05)
        expect("the stop's note", os.path.exists(stop.trip), True)
        mover.kill()
        stop.cut()
        mover.wait()
        expect("the stopping rename carried out, nothing after it",
               [os.path.exists(os.path.join(stop.backing, n)) for n in ("j2", "y", "after")], [True, False, False])
    finally:
        for path in (os.path.join(home, "mnt"),):
            if mounted(path):
                subprocess.run(["umount", "-l", path])
        shutil.rmtree(home, ignore_errors=True)
    for failure in failures:
        print("FAIL " + failure)
    print(f"volatile_fs_test: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
