# Power cuts under imports, restores and recoveries on a disk that loses what was not flushed:
# a Wine prefix with a classic era game and the data directory both stand on varnwick-volatile-fs
# (harness.volatile_disk), which keeps every file's written bytes in memory until that file is
# flushed, as a disk's write cache does. Each case cuts the power at one moment (the program and
# the disk stop together and the unflushed bytes are lost), mounts the disk again, starts the
# program again, recovers what is pending, and then reads every file of the installation and
# every backup copy byte for byte: the installation is as before the operation or as after it,
# never a mix; a journal that says "complete" has every file in place; every backup copy holds
# the bytes it was taken from.
#
# Moments are chosen by state, never by time: the command's answer, or the disk stopping itself
# at a chosen rename (the journal's fourth, which writes "complete"; the n-th game file renamed
# into place by the commit or by the roll-back). Where the disk cannot be mounted the suite fails.

import json
import os
import shutil
import sys

from harness.fixtures import GOLDEN, make_installation, quiet_proc, roundtrip_bytes, roundtrip_expected_writes, \
    wine_prefix, write_bytes
from harness.page import call
from harness.program import RUN, program_processes
from harness.volatile_disk import VolatileDisk, cut_power, power_on
from harness.webdriver import wait_until

POWERCUT = {}

# The data directory lies on the volatile disk beside the Wine prefix.
POWERCUT_DATA_DIR = os.path.join("disk", "varnwick-data")

GAME = os.path.join("wine prefix", "drive_c", "Program Files (x86)", "World of Warcraft", "_classic_era_")

# An addon of many small files, every third of which the game holds in an older form: long enough
# a commit and roll-back for the disk to stop in the middle of either.
POWERCUT_VOICES = 600
POWERCUT_VOICE = "voice*.ogg"
# The disk stops after this many voices renamed into place by the commit (of 600), and after this
# many put back by the roll-back that follows (of the about 130 replaced ones the commit reached).
POWERCUT_COMMIT_CUT = 400
POWERCUT_RECOVERY_CUT = 60


def powercut_files():
    """The archive's files (retail game) and the classic era game's files before any import."""
    archived = {
        "WTF/Config.wtf": b'SET locale "enUS"\r\nSET gxWindow "1"\r\nSET realmName "Silvermoon"\r\n',
        "WTF/Account/PLAYER/SavedVariables/MyAddon.lua": b"MyAddonDB = {\n  [\"profiles\"] = {},\n}\n",
        "WTF/Account/PLAYER/macros-cache.txt": b"VER 3 0000000000000001 \"Mount\" \"INV_MISC_QUESTIONMARK\"\n",
        "WTF/Account/PLAYER/Silvermoon/Hero/SavedVariables/MyAddon.lua": roundtrip_bytes(7, 40_000),
        "Interface/AddOns/MyAddon/MyAddon.toc": b"## Interface: 110002\n## Title: My Addon\nMyAddon.lua\n",
        "Interface/AddOns/MyAddon/MyAddon.lua": roundtrip_bytes(8, 300_000),
        "Interface/AddOns/Heavy/Heavy.toc": b"## Interface: 110002\n## Title: Heavy Voices\n",
    }
    game = {
        "WTF/Config.wtf": b'SET locale "enUS"\r\nSET realmName "Old Realm"\r\n',
        "WTF/Account/OTHER/SavedVariables/Keep.lua": b"Keep = true\n",
        "Interface/AddOns/MyAddon/MyAddon.lua": roundtrip_bytes(9, 120_000),
    }
    for i in range(POWERCUT_VOICES):
        path = f"Interface/AddOns/Heavy/sounds/{i // 100:02}/voice{i:04}.ogg"
        archived[path] = roundtrip_bytes(1000 + i, 64 + i % 300)
        if i % 3 == 0:
            game[path] = archived[path][::-1] + b"old"
    return archived, game


def powercut_fixture(home):
    """The archive of the retail game (by the independent archive writer), and the volatile disk
    with the classic era game and the data directory on it, mounted."""
    sys.path.insert(0, GOLDEN)
    import make_golden_archives as golden

    archived, game = powercut_files()
    retail = make_installation(os.path.join(home, "source", "_retail_"))
    for path, content in archived.items():
        write_bytes(os.path.join(retail, *path.split("/")), content)
    scratch = os.path.join(home, "scratch")
    os.makedirs(scratch)
    build = golden.Build(retail, [(p, c, 0) for p, c in archived.items()],
                         source={"label": "_retail_", "variant": "retail", "gameVersion": "11.0.2.56421"})
    archive = os.path.join(home, "archives", "retail.varnwick")
    write_bytes(archive, build.archive(scratch))
    shutil.rmtree(scratch)

    backing = os.path.join(home, "backing")
    wine_prefix(os.path.join(backing, "wine prefix"))
    os.makedirs(os.path.join(backing, "varnwick-data"))
    disk = VolatileDisk(backing, os.path.join(home, "disk"))
    POWERCUT.update(home=home, disk=disk, archive=archive, archived=archived, game=game,
                    backing_game=os.path.join(backing, GAME), root=os.path.join(home, "disk", GAME),
                    backing_operations=os.path.join(backing, "varnwick-data", "import-operations"),
                    operations=os.path.join(home, POWERCUT_DATA_DIR, "import-operations"),
                    choices={p: "replace" for p in game if p in archived and game[p] != archived[p]})
    powercut_reset_game()
    disk.mount()
    POWERCUT["fresh"] = True
    return {"VARNWICK_AUTOMATION_PROC_ROOT": quiet_proc(home)}, {"root": POWERCUT["root"]}


def powercut_teardown():
    disk = POWERCUT.get("disk")
    if disk is not None:
        disk.kill()
        disk.detach()


def powercut_reset_game():
    """While the disk is off: the game as before any import and an operation area without
    operations, straight in the backing folder, so that each case stands on its own."""
    shutil.rmtree(POWERCUT["backing_operations"], ignore_errors=True)
    shutil.rmtree(POWERCUT["backing_game"], ignore_errors=True)
    make_installation(POWERCUT["backing_game"])
    for path, content in POWERCUT["game"].items():
        write_bytes(os.path.join(POWERCUT["backing_game"], *path.split("/")), content)


def powercut_start(freeze=None):
    """Every case starts from the game as before any import, on a disk that stops at `freeze`
    when given; the program runs on it and has the game among its installations."""
    disk = POWERCUT["disk"]
    if not POWERCUT.pop("fresh", False) or freeze:
        if program_processes(RUN["program"]):
            cut_power(disk)
        else:  # an earlier case ended with the program down
            disk.kill()
            disk.detach()
            RUN["program"].driver.session = None
        powercut_reset_game()
        power_on(disk, freeze)
    driver = RUN["program"].driver
    outcome, value = call(driver, "add_installation", {"path": POWERCUT["root"]})
    if outcome != "resolve":
        raise AssertionError(["add_installation", value])
    return driver


def powercut_restart(freeze=None):
    """The power comes back: the disk mounted again (stopping at `freeze` when given), the
    program started again."""
    power_on(POWERCUT["disk"], freeze)
    return RUN["program"].driver


def game_files():
    """Every file of the game with its bytes, by "/" path; temporaries that a cut left beside
    their targets (".varnimport-") apart."""
    root = POWERCUT["root"]
    files, temporaries = {}, []
    for folder, _, names in os.walk(root):
        for name in names:
            rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
            if name.startswith(".varnimport-"):
                temporaries.append(rel)
                continue
            with open(os.path.join(folder, name), "rb") as f:
                files[rel] = f.read()
    return files, temporaries


def differing(files, want):
    """The paths where `files` and `want` differ (at most 5 shown) and their number."""
    paths = sorted(p for p in set(files) | set(want) if files.get(p) != want.get(p))
    return {"count": len(paths), "first": [[p, len(files.get(p) or b""), len(want.get(p) or b"")] for p in paths[:5]]}


def operation_folders():
    if not os.path.isdir(POWERCUT["operations"]):
        return set()
    return {n for n in os.listdir(POWERCUT["operations"]) if os.path.isdir(os.path.join(POWERCUT["operations"], n))}


def read_journal(operation):
    path = os.path.join(POWERCUT["operations"], operation, "journal.json")
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError) as e:
        return {"unreadable": f"{path}: {e!r}"}


def import_after():
    """The game's files once the archive is imported with the choices."""
    before = POWERCUT["game"]
    writes = roundtrip_expected_writes(POWERCUT["archived"], before, POWERCUT["choices"], {})
    return dict(before, **{dest: POWERCUT["archived"][src] for dest, src in writes.items()}), len(writes)


def analyze(driver, operation_id):
    outcome, preview = call(driver, "analyze_import", {"request": {
        "archive": POWERCUT["archive"], "destination": POWERCUT["root"],
        "options": {"choices": [{"path": p, "action": a} for p, a in POWERCUT["choices"].items()]},
        "operationId": operation_id}})
    if outcome != "resolve":
        raise AssertionError(["analyze_import", preview])
    return preview["planId"]


START_SCRIPT = """
// Starts a command and answers at once; its outcome lands in window.__powercut.
const [name, args] = arguments;
window.__powercut = null;
window.__varnwick.invoke(name, args).then((v) => { window.__powercut = {resolve: v}; },
                                          (e) => { window.__powercut = {reject: e}; });
return true;
"""


def run_until_the_disk_stops(driver, name, args):
    """Starts the command and waits for the disk to stop at its freeze; then cuts the power.
    Fails when the command ends first."""
    driver.execute(START_SCRIPT, [name, args])
    disk = POWERCUT["disk"]
    ended = {}

    def stopped_or_ended():
        if disk.tripped():
            return True
        ended["outcome"] = driver.execute("return window.__powercut")
        return ended["outcome"] is not None

    wait_until(f"the disk to stop under {name}", stopped_or_ended, 180)
    if not disk.tripped():
        raise AssertionError([f"{name} ended before the disk stopped", ended["outcome"]])
    cut_power(disk)


def recover_pending(driver, operation_id):
    """Recovers every pending operation; answers what import_recoveries listed first."""
    outcome, pending = call(driver, "import_recoveries", {})
    if outcome != "resolve":
        raise AssertionError(["import_recoveries", pending])
    for i, entry in enumerate(pending):
        outcome, value = call(driver, "recover_import", {"request": {
            "id": entry["id"], "operationId": f"{operation_id}-{i}", "confirmed": True}})
        if outcome != "resolve":
            raise AssertionError(["recover_import", entry["id"], value])
    return pending


def settled(driver, operation, before, after, backups_of, want_status, operation_id):
    """After the restart: recovers what is pending, then checks the game (as before or as after,
    as the journal of `operation` says), the journal's status and the backup copies of every
    operation in `backups_of` (operation -> the game's files it was taken from). Answers
    (ok, what was seen)."""
    pending = recover_pending(driver, operation_id)
    files, temporaries = game_files()
    journal = read_journal(operation)
    status = journal.get("status")
    seen = {"pending": [[p["id"], p["status"]] for p in pending], "status": status, "temporaries": temporaries[:5]}
    ok = {"journal readable": "unreadable" not in journal, "status": status == want_status}
    if status == "complete":
        ok["complete: every file in place"] = files == after
    elif status == "rolled_back":
        ok["rolled back: every file as before"] = files == before
    ok["as before or as after"] = files in (before, after)
    if files != after:
        seen["not as after"] = differing(files, after)
    if files != before:
        seen["not as before"] = differing(files, before)
    broken = []
    for folder, taken_from in backups_of.items():
        records = read_journal(folder).get("records", [])
        if not records:
            broken.append([folder, "no records"])
        for n, record in enumerate(records):
            if record.get("before") is None:
                continue
            copy = os.path.join(POWERCUT["operations"], folder, f"{n}.backup")
            try:
                with open(copy, "rb") as f:
                    held = f.read()
            except OSError as e:
                held = repr(e)
            if held != taken_from.get(record["path"]):
                broken.append([folder, n, record["path"], len(held)])
    ok["every backup copy holds the old bytes"] = not broken
    seen["backups not as taken"] = {"count": len(broken), "first": broken[:5]}
    return all(ok.values()), {"failed": [k for k, v in ok.items() if not v], **seen}


def import_answered(operation_id):
    """From the game as before: an import run to its answer, which must be a success that wrote
    every file the choices call for. Answers the driver and the ApplyResult."""
    driver = powercut_start()
    plan = analyze(driver, operation_id)
    outcome, result = call(driver, "run_import", {"request": {"planId": plan, "operationId": operation_id,
                                                             "confirmed": True}})
    if outcome != "resolve" or result["written"] != import_after()[1]:
        raise AssertionError(["run_import", outcome, result, import_after()[1]])
    return driver, result


def cut_when_run_import_answers(driver):
    before, (after, _) = POWERCUT["game"], import_after()
    driver, result = import_answered("e2e-powercut-1")
    cut_power(POWERCUT["disk"])
    driver = powercut_restart()
    operation = result["operationId"]
    return settled(driver, operation, before, after, {operation: before}, "complete", "e2e-powercut-1r")


def import_cut_by_the_disk(freeze, operation_id, restart_freeze=None):
    """From the game as before: an import on a disk that stops at `freeze`, the power cut, and
    the power back (the disk stopping at `restart_freeze` when given). Answers the driver and
    the import's operation folder."""
    driver = powercut_start(freeze)
    known = operation_folders()
    plan = analyze(driver, operation_id)
    run_until_the_disk_stops(driver, "run_import", {"request": {"planId": plan, "operationId": operation_id,
                                                                "confirmed": True}})
    driver = powercut_restart(restart_freeze)
    (operation,) = operation_folders() - known
    return driver, operation


def cut_right_after_complete(driver):
    # The journal's fourth write: "preparing", "ready", "committing", "complete".
    driver, operation = import_cut_by_the_disk((4, "journal.json"), "e2e-powercut-2")
    before, (after, _) = POWERCUT["game"], import_after()
    return settled(driver, operation, before, after, {operation: before}, "complete", "e2e-powercut-2r")


def cut_while_committing(driver):
    driver, operation = import_cut_by_the_disk((POWERCUT_COMMIT_CUT, POWERCUT_VOICE), "e2e-powercut-3")
    before, (after, _) = POWERCUT["game"], import_after()
    pending = read_journal(operation).get("status")
    ok, seen = settled(driver, operation, before, after, {operation: before}, "rolled_back", "e2e-powercut-3r")
    return ok and pending == "committing", dict(seen, status_after_the_cut=pending)


def cut_during_a_recovery(driver):
    driver, operation = import_cut_by_the_disk((POWERCUT_COMMIT_CUT, POWERCUT_VOICE), "e2e-powercut-4",
                                               restart_freeze=(POWERCUT_RECOVERY_CUT, POWERCUT_VOICE))
    before, (after, _) = POWERCUT["game"], import_after()
    run_until_the_disk_stops(driver, "recover_import", {"request": {"id": operation, "operationId": "e2e-powercut-4a",
                                                                    "confirmed": True}})
    driver = powercut_restart()
    pending = read_journal(operation).get("status")
    ok, seen = settled(driver, operation, before, after, {operation: before}, "rolled_back", "e2e-powercut-4r")
    return ok and pending == "committing", dict(seen, status_after_the_cut=pending)


def cut_when_restore_backup_answers(driver):
    before, (after, _) = POWERCUT["game"], import_after()
    driver, imported = import_answered("e2e-powercut-5")
    outcome, preview = call(driver, "prepare_restore", {"id": imported["operationId"],
                                                        "operationId": "e2e-powercut-5p"})
    if outcome != "resolve":
        return False, ["prepare_restore", preview]
    outcome, restored = call(driver, "restore_backup", {"request": {"planId": preview["planId"], "confirmed": True,
                                                                   "operationId": "e2e-powercut-5r"}})
    if outcome != "resolve":
        return False, ["restore_backup", restored]
    cut_power(POWERCUT["disk"])
    driver = powercut_restart()
    # The restore takes the game from after the import back to before it; its own backup copies
    # hold the imported bytes, and the import's still hold the bytes from before.
    return settled(driver, restored["operationId"], after, before,
                   {restored["operationId"]: after, imported["operationId"]: before}, "complete", "e2e-powercut-5x")


POWERCUT_CASES = [
    dict(name="an import cut the moment run_import answers has every file and backup copy after the restart",
         check=cut_when_run_import_answers),
    dict(name="an import cut right after its journal says complete has every file and backup copy",
         check=cut_right_after_complete),
    dict(name="an import cut in the middle of committing is pending and its recovery brings every file back",
         check=cut_while_committing),
    dict(name="a recovery cut halfway stays pending and the next one brings every file back",
         check=cut_during_a_recovery),
    dict(name="a restore cut the moment restore_backup answers has every file and backup copy after the restart",
         check=cut_when_restore_backup_answers),
]
