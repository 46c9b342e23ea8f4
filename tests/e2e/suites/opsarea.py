# The operation area as the commands list it, and the refusals that come before anything is
# made, in the real window, checked on disk: a finished import whose folder holds what cut-short
# ends left, folders that never got their journal, an archive with the folders "Straße" and
# "STRASSE", a game tree removed after the analysis, and a bind mount below the installation
# root (this suite runs in mount and network namespaces of its own, where it may mount).

import json
import os
import shutil
import subprocess
import sys
import tempfile

from harness.fixtures import GOLDEN, b3sum, make_installation, write, write_bytes
from harness.page import call
from harness.program import DATA_DIR_NAME

OPSAREA_ISOLATED = True

OPSAREA = {}

STRASSE = "WTF/Account/PLAYER/Kazzak/Stra\u00dfe"
UPPER = "WTF/Account/PLAYER/Kazzak/STRASSE"
BOUND = "WTF/Account/BOUND"
LEFTOVERS = ["0.stage", "1.stage", "5.stage", ".tmpAb12Z9"]


def finished_operation(area, operation_id, root, leftovers):
    """A completed import of two records, the first of which replaced a file (its backup copy
    0.backup), with `leftovers` beside its journal."""
    folder = os.path.join(area, operation_id)
    backup = os.path.join(folder, "0.backup")
    write_bytes(backup, b"SET uiScale 1\n")
    journal = {
        "version": 1, "id": operation_id, "createdMs": int(operation_id.split("-")[0]), "root": root,
        "archiveHash": "a" * 64, "status": "complete",
        "records": [
            {"path": "WTF/Config.wtf", "before": b3sum(backup), "after": "b" * 64, "size": 3,
             "originalSize": 14},
            {"path": "WTF/Account/PLAYER/SavedVariables/New.lua", "before": None, "after": "c" * 64, "size": 4,
             "originalSize": None},
        ],
        "directories": [], "kind": "import", "backupDeleted": False, "backupPurged": False, "recoveredMs": None,
    }
    write(os.path.join(folder, "journal.json"), json.dumps(journal, separators=(",", ":")))
    for name in leftovers:
        write_bytes(os.path.join(folder, name), b"left behind")
    return folder


def archive_of(home, name, root, files):
    sys.path.insert(0, GOLDEN)
    import make_golden_archives as golden

    for relative, content in files:
        write_bytes(os.path.join(root, *relative.split("/")), content)
    scratch = tempfile.mkdtemp(prefix="e2e-archive-", dir=home)
    build = golden.Build(root, [(p, c, 0) for p, c in files],
                         source={"label": "_retail_", "variant": "retail", "gameVersion": "11.0.2.56421"})
    path = os.path.join(home, "archives", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(build.archive(scratch))
    shutil.rmtree(scratch)
    return path


def opsarea_fixture(home):
    root = make_installation(os.path.join(home, "games/World of Warcraft/_retail_"))
    write(os.path.join(root, "WTF/Config.wtf"), "SET uiScale 1\n")
    area = os.path.join(home, DATA_DIR_NAME, "import-operations")
    finished = finished_operation(area, "1700000000000-4242-0", root, LEFTOVERS)
    os.makedirs(os.path.join(area, "1700000000000-4242-1"))                        # stopped after mkdir
    write(os.path.join(area, "1700000000000-4242-2", ".tmpCd34Y8"), '{"version":1,')  # inside the first write
    write(os.path.join(area, "1700000000000-4242-3", "notes.txt"), "not ours")      # damage: stays
    def source(name):
        return make_installation(os.path.join(home, "sources", name, "_retail_"))

    archives = dict(
        strasse=archive_of(home, "strasse.varnwick", source("strasse"), [
            (STRASSE + "/SavedVariables/a.lua", b"A = 1\n"), (UPPER + "/SavedVariables/b.lua", b"B = 2\n")]),
        plain=archive_of(home, "plain.varnwick", source("plain"), [
            ("WTF/Account/PLAYER/SavedVariables/New.lua", b"New = 1\n"),
            ("Interface/AddOns/NewAddon/NewAddon.toc", b"## Title: New\n")]),
        bound=archive_of(home, "bound.varnwick", source("bound"), [(BOUND + "/SavedVariables/x.lua", b"X = 1\n")]),
    )
    elsewhere = os.path.join(home, "elsewhere")
    write(os.path.join(elsewhere, "SavedVariables/x.lua"), "X = 0\n")
    OPSAREA.update(root=root, area=area, finished=finished, archives=archives, elsewhere=elsewhere)
    return {}, dict(root=root)


def names(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else None


def analyze(driver, archive, operation_id):
    return call(driver, "analyze_import", {"request": {
        "archive": archive, "destination": OPSAREA["root"], "options": {}, "operationId": operation_id}})


def history_tidies_the_area(driver):
    """operation_history, the first listing of the run: every leftover of the finished import
    goes and its backup copy and journal stay; the folders without a journal that hold nothing
    or only a journal temporary go; the one holding another file stays and is counted."""
    area = OPSAREA["area"]
    outcome, history = call(driver, "operation_history", {})
    got = dict(outcome=outcome, unreadable=history.get("unreadable") if outcome == "resolve" else history,
               finished=names(OPSAREA["finished"]), area=names(area),
               damaged=names(os.path.join(area, "1700000000000-4242-3")))
    ok = (outcome == "resolve" and got["unreadable"] == 1 and got["finished"] == ["0.backup", "journal.json"] and
          got["area"] == ["1700000000000-4242-0", "1700000000000-4242-3", "operation.lock"] and
          got["damaged"] == ["notes.txt"])
    return ok, got


def recoveries_report_the_damaged_folder(driver):
    """import_recoveries answers the folder that holds another file as before; once it is gone
    the area lists nothing pending."""
    outcome, value = call(driver, "import_recoveries", {})
    shutil.rmtree(os.path.join(OPSAREA["area"], "1700000000000-4242-3"))
    again, listed = call(driver, "import_recoveries", {})
    ok = (outcome == "reject" and value == {"code": "IMPORT_FAILED", "messageKey": "import.io", "context": "OS 2"} and
          again == "resolve" and listed == [])
    return ok, dict(first=[outcome, value], then=[again, listed])


def run_import_tidies_a_new_finished_operation(driver):
    """A finished operation that appears later, with a staged copy numbered past its records and
    a journal temporary, is tidied by the listing of run_import, which then imports."""
    later = finished_operation(OPSAREA["area"], "1700000000001-4242-4", OPSAREA["root"], ["7.stage", ".tmpZz99Yy"])
    outcome, plan = analyze(driver, OPSAREA["archives"]["plain"], "e2e-ops-analyze-1")
    if outcome != "resolve":
        return False, dict(analyze=plan)
    done, result = call(driver, "run_import", {"request": {
        "planId": plan["planId"], "operationId": "e2e-ops-run-1", "confirmed": True}})
    new_file = os.path.join(OPSAREA["root"], "WTF/Account/PLAYER/SavedVariables/New.lua")
    got = dict(run=[done, result], later=names(later),
               written=os.path.exists(new_file) and open(new_file, encoding="utf-8").read())
    ok = done == "resolve" and got["later"] == ["0.backup", "journal.json"] and got["written"] == "New = 1\n"
    return ok, got


def strasse_is_refused_by_the_analysis(driver):
    """Both folders missing: analyze_import refuses with the collision naming both, and makes
    nothing."""
    before = names(OPSAREA["area"])
    outcome, value = analyze(driver, OPSAREA["archives"]["strasse"], "e2e-ops-analyze-2")
    kazzak = os.path.join(OPSAREA["root"], "WTF/Account/PLAYER/Kazzak")
    ok = (outcome == "reject" and value == {"code": "IMPORT_FAILED", "messageKey": "import.mappingCollision",
                                            "context": UPPER + "\n" + STRASSE} and
          names(OPSAREA["area"]) == before and not os.path.exists(kazzak))
    return ok, dict(outcome=outcome, value=value, area=names(OPSAREA["area"]))


def tree_removed_after_the_analysis(tree):
    def check(driver):
        """The tree goes between analyze_import and run_import: "import.changed", and no
        operation folder is made."""
        outcome, plan = analyze(driver, OPSAREA["archives"]["plain"], "e2e-ops-analyze-" + tree)
        if outcome != "resolve":
            return False, dict(analyze=plan)
        path = os.path.join(OPSAREA["root"], tree)
        aside = os.path.join(os.path.dirname(OPSAREA["root"]), "aside")
        before = names(OPSAREA["area"])
        os.rename(path, aside)
        try:
            done, result = call(driver, "run_import", {"request": {
                "planId": plan["planId"], "operationId": "e2e-ops-run-" + tree, "confirmed": True}})
            got = dict(run=[done, result], area=names(OPSAREA["area"]), exists=os.path.exists(path))
        finally:
            os.rename(aside, path)
        ok = (done == "reject" and result == {"code": "IMPORT_FAILED", "messageKey": "import.changed"} and
              got["area"] == before and not got["exists"])
        return ok, got
    return check


def bind_mount_is_refused(driver):
    """A bind mount of another folder of the same file system below the root (the same device
    number): the analysis refuses the path that goes through it, and the folder it shows is
    untouched."""
    os.makedirs(os.path.join(OPSAREA["root"], BOUND))
    mounted = subprocess.run(["mount", "--bind", OPSAREA["elsewhere"], os.path.join(OPSAREA["root"], BOUND)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        return False, dict(mount=mounted.stderr)
    outcome, value = analyze(driver, OPSAREA["archives"]["bound"], "e2e-ops-analyze-3")
    with open(os.path.join(OPSAREA["elsewhere"], "SavedVariables/x.lua"), encoding="utf-8") as f:
        content = f.read()
    path = BOUND + "/SavedVariables/x.lua"
    ok = (outcome == "reject" and
          value == {"code": "IMPORT_FAILED", "messageKey": "import.unsafePath", "context": path} and
          content == "X = 0\n")
    return ok, dict(outcome=outcome, value=value, content=content)


def add_installation(driver):
    outcome, value = call(driver, "add_installation", {"path": OPSAREA["root"]})
    return outcome == "resolve", value


OPSAREA_CASES = [
    dict(name="the installation is configured", check=add_installation),
    dict(name="operation_history removes the leftovers and the folders that never started",
         check=history_tidies_the_area),
    dict(name="import_recoveries reports a journal-less folder holding another file",
         check=recoveries_report_the_damaged_folder),
    dict(name="analyze_import refuses Stra\u00dfe beside STRASSE naming both", check=strasse_is_refused_by_the_analysis),
    dict(name="run_import answers import.changed for WTF removed after the analysis",
         check=tree_removed_after_the_analysis("WTF")),
    dict(name="run_import answers import.changed for Interface/AddOns removed after the analysis",
         check=tree_removed_after_the_analysis("Interface/AddOns")),
    dict(name="run_import's listing tidies a finished operation that appeared later",
         check=run_import_tidies_a_new_finished_operation),
    dict(name="analyze_import refuses a path through a bind mount below the root", check=bind_mount_is_refused),
]
