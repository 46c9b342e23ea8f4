# Restoring backups through the window: prepare_restore and restore_backup after imports made
# by run_import into the classic era installation of the import fixture.

import json
import os
import shutil

from harness.fixtures import import_fixture, make_installation, tree_snapshot, write, write_bytes
from harness.page import call, take_events
from harness.program import DATA_DIR_NAME, RUN


def restore_fixture(home):
    """The import suite's installations, archive and game client (of the retail installation),
    and where the program keeps its operation area."""
    env, fixture = import_fixture(home)
    fixture = dict(fixture, operations=os.path.join(home, DATA_DIR_NAME, "import-operations"),
                   era_files=restore_files(fixture["era"]))
    RUN["restore_fixture"] = fixture
    return env, fixture


def restore_files(root):
    """Every file below `root` with its bytes; folders left aside (the lettercase suite checks
    the folders a restore takes away)."""
    return {rel: entry for rel, entry in tree_snapshot(root).items() if entry[0] != "dir"}


def restore_import(driver, operation_id):
    """Puts the era installation's files back as the fixture made them, configures both
    installations and imports the archive into the era installation with Config.wtf replaced;
    answers the ApplyResult."""
    fixture = RUN["restore_fixture"]
    for rel in restore_files(fixture["era"]):
        if rel not in fixture["era_files"]:
            os.remove(os.path.join(fixture["era"], rel))
    for rel, (_, content) in fixture["era_files"].items():
        write_bytes(os.path.join(fixture["era"], rel), content)
    for path in (fixture["era"], fixture["retail"]):
        outcome, value = call(driver, "add_installation", {"path": path})
        if outcome != "resolve":
            raise AssertionError(["add_installation", value])
    outcome, preview = call(driver, "analyze_import", {"request": {
        "archive": fixture["archive"], "destination": fixture["era"],
        "options": {"choices": [{"path": "WTF/Config.wtf", "action": "replace"}]}, "operationId": operation_id}})
    if outcome != "resolve":
        raise AssertionError(["analyze_import", preview])
    outcome, result = call(driver, "run_import", {"request": {
        "planId": preview["planId"], "operationId": operation_id, "confirmed": True}})
    if outcome != "resolve":
        raise AssertionError(["run_import", result])
    return result


def restore_prepare(driver, backup_id, operation_id):
    return call(driver, "prepare_restore", {"id": backup_id, "operationId": operation_id})


def restore_run(driver, plan_id, operation_id, confirmed=True):
    return call(driver, "restore_backup", {"request": {"planId": plan_id, "confirmed": confirmed,
                                                       "operationId": operation_id}})


def restore_round_trip(driver):
    """An import, then a restore of its backup: every file of the installation holds its bytes
    from before the import again; then a restore of the restore's own backup: every file holds
    its bytes from after the import."""
    fixture = RUN["restore_fixture"]
    era = fixture["era"]
    before = restore_files(era)
    imported = restore_import(driver, "e2e-restore-import")
    after_import = restore_files(era)
    take_events(driver)
    outcome, preview = restore_prepare(driver, imported["operationId"], "e2e-restore-plan")
    if outcome != "resolve":
        return False, ["prepare_restore", preview]
    plan_events = take_events(driver)
    summary = preview["summary"]
    actions = {f["path"]: f["action"] for f in summary["files"]}
    written = {rel.replace(os.sep, "/") for rel in after_import if after_import[rel] != before.get(rel)}
    want_actions = {path: ("replace" if path.replace("/", os.sep) in before else "remove") for path in written}
    outcome, restored = restore_run(driver, preview["planId"], "e2e-restore-run")
    if outcome != "resolve":
        return False, ["restore_backup", restored, preview]
    run_events = take_events(driver)
    after_restore = restore_files(era)
    with open(os.path.join(restored["backup"], "journal.json"), encoding="utf-8") as f:
        journal = json.load(f)

    outcome, again = restore_prepare(driver, restored["operationId"], "e2e-restore-plan-2")
    if outcome != "resolve":
        return False, ["prepare_restore of the restore", again]
    outcome, reapplied = restore_run(driver, again["planId"], "e2e-restore-run-2")
    if outcome != "resolve":
        return False, ["restore_backup of the restore", reapplied]
    after_second = restore_files(era)

    verifying = [p for name, p in plan_events if name == "operation-progress"]
    ok = {
        "preview keys": sorted(preview) == ["planId", "summary"] and preview["planId"].startswith("restore-"),
        "summary keys": sorted(summary) == ["files", "processStatus", "root"],
        "root": summary["root"] == era,
        "not running": summary["processStatus"] == "not_running",
        "actions": actions == want_actions and len(actions) == imported["written"],
        "planning progress": bool(verifying) and all(p["stage"] == "copies.verifying" and p["completedBytes"] == 0
                                                      for p in verifying),
        "run finished": run_events[-1] == ["operation-finished", {"operationId": "e2e-restore-run",
                                                                  "status": "succeeded"}],
        "apply result": sorted(restored) == ["backup", "operationId", "stagingRetained", "written"] and
                        restored["written"] == len(actions) and restored["stagingRetained"] is False and
                        os.path.basename(restored["backup"]) == restored["operationId"],
        "restore journal": journal["kind"] == "restore" and journal["status"] == "complete",
        "files as before the import": after_restore == before,
        "restoring the restore re-applies the import": after_second == after_import,
        "the second plan undoes the first restore": {f["path"]: f["action"] for f in again["summary"]["files"]} ==
                                                    {p: ("replace" if a == "replace" else "create")
                                                     for p, a in actions.items()},
    }
    return all(ok.values()), {k: v for k, v in ok.items() if not v} or ok


def restore_plans_are_used_once(driver):
    """Without the confirmation the run is refused at once, with no event, and the plan stays; a
    run naming another plan spends it; so the right plan id is refused afterwards too."""
    fixture = RUN["restore_fixture"]
    imported = restore_import(driver, "e2e-restore-import-2")
    files = restore_files(fixture["era"])
    outcome, preview = restore_prepare(driver, imported["operationId"], "e2e-restore-plan-3")
    if outcome != "resolve":
        return False, ["prepare_restore", preview]
    take_events(driver)
    unconfirmed = restore_run(driver, preview["planId"], "e2e-restore-run-3", confirmed=False)
    events = take_events(driver)
    other = restore_run(driver, "restore-0-999", "e2e-restore-run-3")
    spent = restore_run(driver, preview["planId"], "e2e-restore-run-3")
    as_array = call(driver, "restore_backup", {"request": [preview["planId"], True, "e2e-restore-run-4"]})
    invalid = ("reject", {"code": "INVALID_PLAN", "messageKey": "export.invalidPlan"})
    ok = (unconfirmed == ("reject", {"code": "RESTORE_CONFIRMATION", "messageKey": "import.confirmRequired"}) and
          events == [] and other == invalid and spent == invalid and as_array == invalid and
          restore_files(fixture["era"]) == files)
    return ok, [unconfirmed, events, other, spent, as_array]


def restore_journal_path(backup_id):
    return os.path.join(RUN["restore_fixture"]["operations"], backup_id, "journal.json")


def restore_refuses_backups_that_cannot_be_restored(driver):
    """A backup marked deleted, one rolled back, one still pending, an unknown id, and a journal
    whose installation is not one of the user's are each refused by the planning, with nothing
    changed and no plan left."""
    fixture = RUN["restore_fixture"]
    imported = restore_import(driver, "e2e-restore-import-3")
    backup_id = imported["operationId"]
    path = restore_journal_path(backup_id)
    with open(path, encoding="utf-8") as f:
        original = f.read()

    def edited(**changes):
        journal = json.loads(original)
        journal.update(changes)
        write(path, json.dumps(journal, separators=(",", ":")))

    # A journal copied under another id whose root is an installation the user never added.
    stranger = make_installation(os.path.join(RUN["home"], "restore-stranger", "_retail_"))
    stranger_id = "1700000000000-7-0"
    stranger_folder = os.path.join(fixture["operations"], stranger_id)
    shutil.copytree(os.path.dirname(path), stranger_folder)
    journal = json.loads(original)
    journal.update(id=stranger_id, root=stranger)
    write(os.path.join(stranger_folder, "journal.json"), json.dumps(journal, separators=(",", ":")))

    files = restore_files(fixture["era"])
    got = {}
    edited(backupDeleted=True)
    got["deleted"] = restore_prepare(driver, backup_id, "e2e-restore-bad-1")
    edited(status="rolled_back")
    got["rolled back"] = restore_prepare(driver, backup_id, "e2e-restore-bad-2")
    # A pending operation blocks imports and restores; planning reads only and refuses it.
    edited(status="committing")
    got["pending"] = restore_prepare(driver, backup_id, "e2e-restore-bad-3")
    write(path, original)
    got["unknown id"] = restore_prepare(driver, "1-2-3", "e2e-restore-bad-4")
    got["not a backup id"] = restore_prepare(driver, "../" + backup_id, "e2e-restore-bad-5")
    got["unknown installation"] = restore_prepare(driver, stranger_id, "e2e-restore-bad-6")
    shutil.rmtree(stranger_folder)
    got["no plan left"] = restore_run(driver, "restore-0-0", "e2e-restore-bad-7")
    backup_invalid = ("reject", {"code": "IMPORT_FAILED", "messageKey": "import.backupInvalid"})
    recovery_invalid = ("reject", {"code": "IMPORT_FAILED", "messageKey": "import.recoveryInvalid"})
    want = {
        "deleted": backup_invalid, "rolled back": backup_invalid, "pending": backup_invalid,
        "unknown id": recovery_invalid, "not a backup id": recovery_invalid,
        "unknown installation": ("reject", {"code": "UNAUTHORIZED_INSTALLATION",
                                            "messageKey": "errors.invalidInstallation"}),
        "no plan left": ("reject", {"code": "INVALID_PLAN", "messageKey": "export.invalidPlan"}),
    }
    wrong = {k: [got[k], want[k]] for k in want if got[k] != want[k]}
    return not wrong and restore_files(fixture["era"]) == files, wrong


def restore_refuses_a_file_edited_since_planning(driver):
    """A file edited between prepare_restore and restore_backup: refused with its path, nothing
    written, no operation folder added."""
    fixture = RUN["restore_fixture"]
    imported = restore_import(driver, "e2e-restore-import-4")
    outcome, preview = restore_prepare(driver, imported["operationId"], "e2e-restore-plan-5")
    if outcome != "resolve":
        return False, ["prepare_restore", preview]
    config = os.path.join(fixture["era"], "WTF", "Config.wtf")
    with open(config, "ab") as f:
        f.write(b"SET edited \"1\"\r\n")
    files = restore_files(fixture["era"])
    folders = sorted(os.listdir(fixture["operations"]))
    got = restore_run(driver, preview["planId"], "e2e-restore-run-5")
    want = ("reject", {"code": "IMPORT_FAILED", "messageKey": "import.changed", "context": "WTF/Config.wtf"})
    return (got == want and restore_files(fixture["era"]) == files and
            sorted(os.listdir(fixture["operations"])) == folders), [got, folders]


def restore_log(driver):
    """The outcomes of the planning and the runs are in the technical log."""
    log = call(driver, "read_technical_log", {})[1]
    kinds = [(e["operation"], e["outcome"], e["code"]) for e in log["entries"]
             if e["operation"] in ("restore_plan", "restore")]
    want = {("restore_plan", "failed", "IMPORT_FAILED"), ("restore", "failed", "INVALID_PLAN"),
            ("restore", "failed", "IMPORT_FAILED")}
    return want <= set(kinds) and ("restore", "failed", "RESTORE_CONFIRMATION") not in kinds, kinds


RESTORE_CASES = [
    dict(name="a restore of an import's backup brings every file back, and a restore of the restore redoes it",
         check=restore_round_trip),
    dict(name="restore_backup refuses an unconfirmed run before the slot and uses a plan once",
         check=restore_plans_are_used_once),
    dict(name="prepare_restore refuses deleted, rolled-back and pending backups and unknown installations",
         check=restore_refuses_backups_that_cannot_be_restored),
    dict(name="restore_backup refuses a file edited since the planning and writes nothing",
         check=restore_refuses_a_file_edited_since_planning),
    dict(name="restore outcomes are in the technical log", check=restore_log),
]
