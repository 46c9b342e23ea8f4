# The backup workshop's commands in the real window, in order against one data directory that
# holds an interrupted import from the start: the interrupted import is recovered (nothing can
# be imported while it is pending) and an export and an import are made through the window; the history then lists each with its backups,
# a backup verifies, a copy damaged by hand is named by its path, and a deletion removes the
# copies and shows in the history.

import json
import os

from harness.fixtures import import_fixture, recovery_fixture
from harness.page import call, invoke, take_events


BACKUPS = {}


def backups_fixture(home):
    """The import suite's installations and archive, the recovery suite's interrupted import in
    the data directory, and a folder for an export."""
    env, imported = import_fixture(home)
    _, pending = recovery_fixture(home)
    out = os.path.join(home, "backups-out")
    os.makedirs(out)
    BACKUPS.update(imported=imported, pending=pending, archive=os.path.join(out, "era.varnwick"))
    return env, dict(era=imported["era"], pendingId=pending["id"])


def backups_history(driver):
    outcome, history = call(driver, "operation_history", {})
    if outcome != "resolve":
        raise RuntimeError(f"operation_history was refused: {history}")
    return history


def backups_entry(history, entry_id):
    return next((e for e in history["entries"] if e["id"] == entry_id), None)


def backups_make_export_import_and_recovery(driver):
    """The recovery of the interrupted import, an export of the era installation and an import
    of the retail archive into it, each through its commands."""
    imported, pending = BACKUPS["imported"], BACKUPS["pending"]
    for root in (imported["era"], imported["retail"], pending["root"]):
        invoke(driver, "add_installation", {"path": root})
    steps = []
    outcome, recovered = call(driver, "recover_import", {"request": {
        "id": pending["id"], "operationId": "e2e-bk-recover", "confirmed": True}})
    steps.append(["recover_import", outcome, recovered])
    outcome, preview = call(driver, "prepare_export", {"request": {
        "path": imported["era"], "destination": BACKUPS["archive"], "selection": {"mode": "full"},
        "operationId": "e2e-bk-export-1"}})
    steps.append(["prepare_export", outcome])
    if outcome == "resolve":
        outcome, exported = call(driver, "run_export", {"request": {
            "planId": preview["planId"], "operationId": "e2e-bk-export-2", "privacyAcknowledged": True,
            "wowRunningAcknowledged": True}})
        steps.append(["run_export", outcome, exported.get("historyRecorded") if outcome == "resolve" else exported])
    outcome, analysis = call(driver, "analyze_import", {"request": {
        "archive": imported["archive"], "destination": imported["era"],
        "options": {"choices": [{"path": "WTF/Config.wtf", "action": "replace"}]},
        "operationId": "e2e-bk-import-1"}})
    steps.append(["analyze_import", outcome])
    if outcome == "resolve":
        outcome, applied = call(driver, "run_import", {"request": {
            "planId": analysis["planId"], "operationId": "e2e-bk-import-2", "confirmed": True}})
        steps.append(["run_import", outcome] + ([] if outcome == "resolve" else [applied]))
        if outcome == "resolve":
            BACKUPS["import"] = applied
    ok = steps == [["recover_import", "resolve", None], ["prepare_export", "resolve"],
                   ["run_export", "resolve", True], ["analyze_import", "resolve"], ["run_import", "resolve"]]
    return ok, steps


def backups_history_lists_everything(driver):
    """Each operation is listed with its backups: the export, the import with its copies, and
    the recovered import with its recovery and its copies; no item is unreadable."""
    history = backups_history(driver)
    applied, pending = BACKUPS.get("import"), BACKUPS["pending"]
    if applied is None:
        return False, "no import was made"
    import_id, pending_id = applied["operationId"], pending["id"]
    exports = [e for e in history["entries"] if e["kind"] == "export"]
    with open(os.path.join(applied["backup"], "journal.json"), encoding="utf-8") as f:
        records = json.load(f)["records"]
    originals = sum(1 for r in records if r["before"] is not None)
    BACKUPS["records"] = records
    imported, copies = backups_entry(history, import_id), backups_entry(history, "copy-" + import_id)
    recovered, recovery = backups_entry(history, pending_id), backups_entry(history, "recovery-" + pending_id)
    pending_copies = backups_entry(history, "copy-" + pending_id)
    summaries = {s["id"]: s for s in history["backups"]}
    times = [e["createdMs"] for e in history["entries"]]
    ok = (len(exports) == 1 and exports[0]["path"] == BACKUPS["archive"] and exports[0]["status"] == "complete" and
          exports[0]["backupId"] is None and exports[0]["id"].endswith(".json") and
          imported is not None and imported["kind"] == "import" and imported["status"] == "complete" and
          imported["files"] == len(records) and imported["path"] == BACKUPS["imported"]["era"] and
          copies is not None and copies["kind"] == "backup" and copies["files"] == originals > 0 and
          copies["status"] == "complete" and copies["backupId"] == import_id and
          recovered is not None and recovered["status"] == "rolled_back" and
          recovery is not None and recovery["kind"] == "restore" and recovery["status"] == "complete" and
          recovery["backupId"] == pending_id and recovery["createdMs"] > recovered["createdMs"] and
          pending_copies is not None and pending_copies["status"] == "rolled_back" and pending_copies["files"] == 1 and
          len(history["entries"]) == 6 and times == sorted(times, reverse=True) and
          sorted(summaries) == sorted([import_id, pending_id]) and
          summaries[import_id]["originalCount"] == originals and summaries[pending_id]["recoveredMs"] is not None and
          history["unreadable"] == 0)
    return ok, history


def backups_detail_lists_the_files(driver):
    applied = BACKUPS["import"]
    outcome, detail = call(driver, "backup_detail", {"id": applied["operationId"]})
    want = [{"path": r["path"], "hash": r["before"], "size": r["originalSize"]} for r in BACKUPS["records"]]
    ok = (outcome == "resolve" and detail["files"] == want and detail["summary"]["id"] == applied["operationId"] and
          detail["summary"]["status"] == "complete" and detail["summary"]["deleted"] is False)
    return ok, detail


def backups_verify(driver, operation_id):
    take_events(driver)
    outcome, value = call(driver, "verify_backup", {"id": BACKUPS["import"]["operationId"],
                                                    "operationId": operation_id})
    return outcome, value, take_events(driver)


def backups_verify_passes(driver):
    outcome, value, events = backups_verify(driver, "e2e-bk-verify-1")
    stages = {p["stage"] for n, p in events if n == "operation-progress"}
    finished = [p["status"] for n, p in events if n == "operation-finished"]
    return (outcome, value) == ("resolve", None) and stages == {"copies.verifying"} and finished == ["succeeded"], \
        [outcome, value, events]


def backups_damaged_copy_fails(driver):
    """One byte appended to a backup copy by hand: the verification names that record's path."""
    records = BACKUPS["records"]
    index = next(n for n, r in enumerate(records) if r["before"] is not None)
    with open(os.path.join(BACKUPS["import"]["backup"], f"{index}.backup"), "ab") as f:
        f.write(b"!")
    outcome, value, events = backups_verify(driver, "e2e-bk-verify-2")
    want = {"code": "IMPORT_FAILED", "messageKey": "import.backupInvalid", "context": records[index]["path"]}
    errors = [p["error"] for n, p in events if n == "operation-error"]
    return (outcome, value) == ("reject", want) and errors == [want], [outcome, value, events]


def backups_delete_removes_the_copies(driver):
    """Without consent nothing goes; with it every copy goes, the journal stays, the history
    shows the copies deleted and a verification refuses them."""
    applied = BACKUPS["import"]
    folder = applied["backup"]
    before = sorted(os.listdir(folder))
    refused = call(driver, "delete_backup", {"id": applied["operationId"], "confirmed": False,
                                             "operationId": "e2e-bk-delete-1"})
    kept = sorted(os.listdir(folder))
    take_events(driver)
    deleted = call(driver, "delete_backup", {"id": applied["operationId"], "confirmed": True,
                                             "operationId": "e2e-bk-delete-2"})
    events = take_events(driver)
    left = sorted(os.listdir(folder))
    copies = backups_entry(backups_history(driver), "copy-" + applied["operationId"])
    _, detail = call(driver, "backup_detail", {"id": applied["operationId"]})
    again = backups_verify(driver, "e2e-bk-verify-3")[:2]
    progress = [p for n, p in events if n == "operation-progress"]
    ok = (refused == ("reject", {"code": "IMPORT_FAILED", "messageKey": "import.confirmRequired"}) and
          kept == before and any(n.endswith(".backup") for n in before) and
          deleted == ("resolve", None) and left == ["journal.json"] and
          progress == [{"operationId": "e2e-bk-delete-2", "stage": "copies.deleting", "completedBytes": 0,
                        "totalBytes": 0, "completedFiles": 0, "totalFiles": 0, "cancellable": False}] and
          copies is not None and copies["status"] == "deleted" and detail["summary"]["deleted"] is True and
          again == ("reject", {"code": "IMPORT_FAILED", "messageKey": "import.backupInvalid"}))
    return ok, dict(refused=refused, before=before, kept=kept, deleted=deleted, left=left, copies=copies,
                    events=events, again=again)


BACKUPS_CASES = [
    dict(
        name="operation_history lists the interrupted import and its copies before anything else",
        script="""
          window.__varnwick.invoke('operation_history', {}).then((h) => {
            const ids = h.entries.map((e) => e.id + ' ' + e.kind + ' ' + e.status);
            done(JSON.stringify(ids) === JSON.stringify(['copy-' + fixture.pendingId + ' backup committing',
                                                         fixture.pendingId + ' import committing']) &&
                 h.backups.length === 1 && h.backups[0].deletionPending === false && h.unreadable === 0 || h);
          }, (e) => done(['rejected', e]));
        """,
    ),
    dict(name="a recovery, an export and an import are made through the window",
         check=backups_make_export_import_and_recovery),
    dict(name="operation_history lists each operation with its backups", check=backups_history_lists_everything),
    dict(name="backup_detail lists every file of the import's backup", check=backups_detail_lists_the_files),
    dict(name="verify_backup of the import's backup passes", check=backups_verify_passes),
    dict(name="a copy damaged by hand fails verify_backup with its path", check=backups_damaged_copy_fails),
    dict(name="delete_backup removes the copies and the history shows them deleted",
         check=backups_delete_removes_the_copies),
    dict(
        name="delete_backup of an interrupted operation that was recovered needs the consent too",
        script="""
          window.__varnwick.invoke('delete_backup', {id: fixture.pendingId, confirmed: false,
                                                     operationId: 'e2e-bk-delete-3'}).then(
            (v) => done(['resolved', v]),
            (e) => done(e.code === 'IMPORT_FAILED' && e.messageKey === 'import.confirmRequired' || e));
        """,
    ),
]
