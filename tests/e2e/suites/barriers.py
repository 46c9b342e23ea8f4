# The order in which an import reaches the disk, seen from outside the program: strace follows
# the running program through one import of the import suite's archive, and the calls it logs
# show that every new game file is on disk before it takes its target's place, and that the
# "ready" and "complete" journals are each written after a barrier over what they vouch for.
# Only where strace can follow the program and the program is not built with the address
# sanitizer (whose own threads strace would slow to a crawl).

import os
import re
import shutil
import subprocess

from harness.fixtures import import_fixture
from harness.page import call, invoke
from harness.program import DATA_DIR_NAME, RUN, program_processes
from harness.webdriver import wait_until


BARRIERS = {}

# The calls that matter: data written, barriers, renames. -y names every descriptor's file.
BARRIERS_TRACED = "write,pwrite64,fsync,fdatasync,syncfs,rename,renameat,renameat2"


def barriers_fixture(home):
    env, fixture = import_fixture(home)
    BARRIERS.update(fixture, home=home)
    return env, fixture


def barriers_sanitized():
    """Whether the program links the address sanitizer."""
    try:
        out = subprocess.run(["ldd", RUN["binary"]], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             check=False, timeout=30).stdout.decode(errors="replace")
    except (OSError, subprocess.SubprocessError):
        return False
    return "libasan" in out


BARRIERS_PID = re.compile(r"^(?:\[pid\s+(\d+)\]\s+|(\d+)\s+)?(.*)$")
BARRIERS_CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+)")
BARRIERS_UNFINISHED = re.compile(r"^(\w+)\((.*) <unfinished \.\.\.>$")
BARRIERS_RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)\)\s+=\s+(-?\d+)")
BARRIERS_FD = re.compile(r"^-?\d+<([^>]*)>")


def barriers_parse(path):
    """The successful traced calls in the order they ended: (call, first descriptor's file or
    None, the names the call was given as plain strings, its arguments' text). A call that
    another thread's line cut in two ("unfinished", "resumed") counts where it ended."""
    calls = []
    pending = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = BARRIERS_PID.match(line.strip())
            pid, rest = m.group(1) or m.group(2) or "", m.group(3)
            call = BARRIERS_CALL.match(rest)
            if call:
                name, args, result = call.group(1), call.group(2), call.group(3)
            else:
                unfinished = BARRIERS_UNFINISHED.match(rest)
                if unfinished:
                    pending[pid] = (unfinished.group(1), unfinished.group(2))
                    continue
                resumed = BARRIERS_RESUMED.match(rest)
                if not resumed or pid not in pending:
                    continue
                name, start = pending.pop(pid)
                args, result = start + resumed.group(2), resumed.group(3)
            if int(result) < 0:
                continue
            fd = BARRIERS_FD.match(args)
            strings = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
            calls.append((name, fd.group(1) if fd else None, strings, args))
    return calls


def barriers_check(calls, root, operations):
    """Which promises the logged calls break: the list is empty when none is."""
    broken = []
    last_write = {}       # file -> index of its last write
    flushed = {}          # file -> index of its last fsync
    barriers = []         # indices of the syncfs calls
    journal_renames = []  # (index, operation folder)
    replacements = 0

    def durable_between(file, start, end):
        return any(start < i < end for i in barriers) or start < flushed.get(file, -1) < end

    for i, (name, fd, strings, args) in enumerate(calls):
        if name in ("write", "pwrite64") and fd:
            last_write[fd] = i
        elif name in ("fsync", "fdatasync") and fd:
            flushed[fd] = i
        elif name == "syncfs":
            barriers.append(i)
        elif name.startswith("rename") and len(strings) >= 2:
            folders = re.findall(r"<([^>]*)>", args)
            folder = folders[0] if folders else ""
            to_folder = folders[1] if len(folders) > 1 else folder
            source, target = strings[0], strings[-1]
            if source.startswith("/"):
                folder, source = os.path.dirname(source), os.path.basename(source)
            if target.startswith("/"):
                to_folder, target = os.path.dirname(target), os.path.basename(target)
            temp = os.path.join(folder, source)
            # A file renamed (a staged copy moved beside its target) keeps what was written to it
            # and flushed under its old name.
            renamed = os.path.join(to_folder, target)
            if temp in last_write:
                last_write[renamed] = last_write[temp]
            if temp in flushed:
                flushed[renamed] = flushed[temp]
            if target == "journal.json" and folder.startswith(operations):
                journal_renames.append((i, folder))
            elif source.startswith(".varnimport-") and folder.startswith(root):
                replacements += 1
                if temp not in last_write:
                    broken.append(["no write seen for", temp])
                elif not durable_between(temp, last_write[temp], i):
                    broken.append(["renamed into the installation before a barrier", target])
    if replacements == 0:
        broken.append(["no replacement seen below", root])
    if len(journal_renames) != 4:
        broken.append(["journal writes", len(journal_renames)])
        return broken
    (preparing, folder), (ready, _), (committing, _), (complete, _) = journal_renames
    for file, at in last_write.items():
        copy = os.path.dirname(file) == folder and re.fullmatch(r"\d+\.(stage|backup)", os.path.basename(file))
        if copy and at < ready and not durable_between(file, at, ready):
            broken.append(["staged or backed up after the last barrier before ready", file])
        temp = os.path.basename(file).startswith(".varnimport-") and file.startswith(root)
        if temp and at < complete and not durable_between(file, at, complete):
            broken.append(["a replacement not durable before complete", file])
    if not any(committing < b < complete for b in barriers) and \
            not any(committing < i < complete for i in flushed.values()):
        broken.append(["no barrier between committing and complete"])
    return broken


def barriers_traced_by(pid, tracer):
    """Whether every thread of the process `pid` is traced by the process `tracer` (threads
    started later are followed from their start)."""
    threads = os.listdir(f"/proc/{pid}/task")
    for thread in threads:
        with open(f"/proc/{pid}/task/{thread}/status") as f:
            if f"TracerPid:\t{tracer}\n" not in f.read():
                return False
    return bool(threads)


def barriers_import_is_ordered(driver):
    if shutil.which("strace") is None or barriers_sanitized():
        return True, "skipped: no strace, or a sanitizer build"
    pids = program_processes(RUN["program"])
    if len(pids) != 1:
        return False, ["program processes", pids]
    era, archive = BARRIERS["era"], BARRIERS["archive"]
    invoke(driver, "add_installation", {"path": era})
    outcome, preview = call(driver, "analyze_import", {"request": {
        "archive": archive, "destination": era,
        "options": {"choices": [{"path": "WTF/Config.wtf", "action": "replace"}]}, "operationId": "e2e-barriers-1"}})
    if outcome != "resolve":
        return False, ["analyze_import", preview]
    log = os.path.join(BARRIERS["home"], "strace.log")
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-y", "-s", "256", "-e", f"trace={BARRIERS_TRACED}",
                               "-o", log, "-p", str(pids[0])], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_until("strace attached to every thread of the program",
                   lambda: tracer.poll() is not None or barriers_traced_by(pids[0], tracer.pid), 30)
        if tracer.poll() is not None:
            return True, "skipped: strace cannot follow the program here: " + tracer.stderr.read().decode(errors="replace")
        outcome, result = call(driver, "run_import", {"request": {
            "planId": preview["planId"], "operationId": "e2e-barriers-2", "confirmed": True}})
    finally:
        if tracer.poll() is None:
            tracer.terminate()
        try:
            tracer.wait(timeout=30)
        except subprocess.TimeoutExpired:
            tracer.kill()
            tracer.wait()
    if outcome != "resolve":
        return False, ["run_import", result]
    operations = os.path.realpath(os.path.join(BARRIERS["home"], DATA_DIR_NAME, "import-operations"))
    calls = barriers_parse(log)
    broken = barriers_check(calls, os.path.realpath(era), operations)
    print(f"barriers: {len(calls)} traced calls over an import of {result['written']} files", flush=True)
    return not broken, dict(broken=broken[:20], calls=len(calls), written=result["written"])


BARRIERS_CASES = [
    dict(name="an import renames each new file into place only after a barrier, and writes ready and complete "
              "after one", check=barriers_import_is_ordered),
]
