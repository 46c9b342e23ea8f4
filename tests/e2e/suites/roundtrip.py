# The program's main road through the real window, on two installations in a fake Wine prefix:
# an export of the retail game, its analysis against the classic era game with a character
# mapping and per-file choices, the import, and then every file compared with the archive and
# with the tree before; then an import that the program does not live through, and its recovery
# after a restart on the same data directory.

import json
import os

from harness.fixtures import (ROUNDTRIP_ALT, ROUNDTRIP_HEAVY_FILES, ROUNDTRIP_HERO, ROUNDTRIP_KILLED_AFTER,
    b3sum, quiet_proc, roundtrip_archive_contents, roundtrip_expected_writes, roundtrip_files,
    roundtrip_heavy_addon, roundtrip_trees, tree_snapshot)
from harness.page import call, invoke, roundtrip_export, take_events
from harness.program import kill_at_progress


ROUNDTRIP = {}

# The choices the import is analysed with, by archive path.
ROUNDTRIP_CHOICES = {
    "WTF/Config.wtf": "replace",
    "WTF/Account/PLAYER/SavedVariables/Quartz.lua": "replace",
    ROUNDTRIP_HERO + "/SavedVariables/Quartz.lua": "replace",
    "Interface/AddOns/Quartz/media/bar005.tga": "skip",
    "Interface/AddOns/Atlas/Atlas.toc": "keep",
}


def roundtrip_fixture(home):
    prefix, trees = roundtrip_trees(home)
    out = os.path.join(home, "exports")
    os.makedirs(out)
    ROUNDTRIP.update(trees, out=out, home=home)
    env = {"WINEPREFIX": prefix, "VARNWICK_AUTOMATION_PROC_ROOT": quiet_proc(home)}
    return env, dict(retail=trees["retail"], era=trees["era"], out=out)


def roundtrip_set_up(driver):
    for root in [ROUNDTRIP["retail"], ROUNDTRIP["era"]]:
        invoke(driver, "add_installation", {"path": root})
    invoke(driver, "set_technical_log_level", {"level": "detailed"})
    ROUNDTRIP["data_dir"] = invoke(driver, "load_preferences", {})["dataDirectory"]
    listed = invoke(driver, "list_installations", {"discover": False})["installations"]
    variants = sorted(r["variant"] for r in listed)
    return variants == ["classic_era", "retail"], listed


def roundtrip_export_and_import(driver):
    """A full export of the retail game, analysed against the classic era game with the mapping
    and the choices, and imported: the written files hold the archive's bytes, all others are as
    they were, each replaced file's backup copy holds its old bytes, and the export history, the
    technical log and the pending recoveries say what happened."""
    exported = roundtrip_export(driver, ROUNDTRIP["retail"], os.path.join(ROUNDTRIP["out"], "retail.varnwick"),
                                {"mode": "full"})
    archive = exported["archive"]["path"]
    archived = roundtrip_archive_contents(archive)
    retail = {p: c for p, (c, _) in roundtrip_files(ROUNDTRIP["retail"]).items()}
    era = ROUNDTRIP["era"]
    options = {"mappings": [{"source": ROUNDTRIP_HERO, "destination": ROUNDTRIP_ALT}],
               "choices": [{"path": p, "action": a} for p, a in ROUNDTRIP_CHOICES.items()]}
    outcome, preview = call(driver, "analyze_import", {"request": {
        "archive": archive, "destination": era, "options": options, "operationId": "e2e-roundtrip-analyze"}})
    if outcome != "resolve":
        return False, ["analysis", preview]
    before = roundtrip_files(era)
    take_events(driver)
    outcome, result = call(driver, "run_import", {"request": {
        "planId": preview["planId"], "operationId": "e2e-roundtrip-import", "confirmed": True}})
    if outcome != "resolve":
        return False, ["run", result]
    events = take_events(driver)
    after = roundtrip_files(era)
    want = roundtrip_expected_writes(archived, ROUNDTRIP["era_files"], ROUNDTRIP_CHOICES,
                                     {ROUNDTRIP_HERO: ROUNDTRIP_ALT})
    planned = {f["destination"]: f["source"] for f in preview["summary"]["files"] if f["write"]}
    wrong = []
    if planned != want:
        wrong.append(["planned writes", sorted(set(planned) ^ set(want))])
    for destination, source in want.items():
        if after.get(destination, (None,))[0] != archived[source]:
            wrong.append(["not the archive's bytes", destination])
    for path, entry in before.items():
        if path not in want and after.get(path) != entry:
            wrong.append(["changed though left alone", path])
    extra = sorted(set(after) - set(before) - set(want))
    if extra:
        wrong.append(["files nobody asked for", extra])
    # The archive is the retail tree, file for file.
    if archived != retail:
        wrong.append(["archive differs from its tree", sorted(set(archived) ^ set(retail))])

    folder = result["backup"]
    with open(os.path.join(folder, "journal.json"), encoding="utf-8") as f:
        journal = json.load(f)
    backups = {}
    for n, record in enumerate(journal["records"]):
        copy = os.path.join(folder, f"{n}.backup")
        if record["before"] is None:
            if os.path.exists(copy):
                wrong.append(["a backup copy of a new file", record["path"]])
            continue
        with open(copy, "rb") as f:
            kept = f.read()
        backups[record["path"]] = b3sum(copy) == record["before"] and kept == before[record["path"]][0]
    replaced = sorted(d for d in want if d in before)
    _, defaults = call(driver, "export_defaults", None)
    last = defaults["lastExport"]
    log = invoke(driver, "read_technical_log", {})
    outcomes = [(e["operation"], e["outcome"]) for e in log["entries"]]
    text = json.dumps(log)
    recoveries = invoke(driver, "import_recoveries", {})
    stages = [p["stage"] for n, p in events if n == "operation-progress"]
    finished = [p["status"] for n, p in events if n == "operation-finished"]
    ok = (not wrong and result["written"] == len(want) == len(journal["records"]) and journal["status"] == "complete" and
          sorted(backups) == replaced and all(backups.values()) and len(replaced) == 3 and
          result["stagingRetained"] is False and os.path.dirname(folder) == os.path.join(
              ROUNDTRIP["data_dir"], "import-operations") and
          last is not None and last["destination"] == archive and
          last["manifestHash"] == exported["archive"]["manifestHash"] and last["mode"] == "full" and
          all(o in outcomes for o in [("export_plan", "succeeded"), ("export", "succeeded"),
                                      ("import_plan", "succeeded"), ("import", "succeeded")]) and
          era not in text and "retail.varnwick" not in text and
          recoveries == [] and finished == ["succeeded"] and
          [s for s in ["import.staging", "import.applying", "import.verifying"] if s in stages] ==
          ["import.staging", "import.applying", "import.verifying"])
    return ok, dict(wrong=wrong[:10], result=result, journal=journal["status"], backups=backups, replaced=replaced,
                    last=last, outcomes=outcomes, recoveries=recoveries, stages=sorted(set(stages)), finished=finished)


def roundtrip_killed_import(driver):
    """The program ends in the middle of an import's apply phase; after the restart the import is
    pending, recover_import brings the game back byte for byte, and a second recovery is refused
    without touching anything."""
    older = roundtrip_heavy_addon(ROUNDTRIP["retail"], ROUNDTRIP["era"])
    exported = roundtrip_export(driver, ROUNDTRIP["retail"], os.path.join(ROUNDTRIP["out"], "heavy.varnwick"),
                                {"mode": "selective", "addonIds": ["Heavy"]})
    era = ROUNDTRIP["era"]
    outcome, preview = call(driver, "analyze_import", {"request": {
        "archive": exported["archive"]["path"], "destination": era,
        "options": {"choices": [{"path": p, "action": "replace"} for p in older]},
        "operationId": "e2e-roundtrip-analyze-heavy"}})
    if outcome != "resolve":
        return False, ["analysis", preview]
    before = tree_snapshot(era)
    seen = kill_at_progress(driver, "run_import", {"request": {
        "planId": preview["planId"], "operationId": "e2e-roundtrip-killed", "confirmed": True}},
        "import.applying", ROUNDTRIP_KILLED_AFTER)
    interrupted = tree_snapshot(era)
    pending = invoke(driver, "import_recoveries", {})
    operation = pending[0]["id"] if len(pending) == 1 else None
    outcome, recovered = call(driver, "recover_import", {"request": {
        "id": operation, "operationId": "e2e-roundtrip-recover", "confirmed": True}})
    restored = tree_snapshot(era)
    again = call(driver, "recover_import", {"request": {
        "id": operation, "operationId": "e2e-roundtrip-recover-again", "confirmed": True}})
    left = invoke(driver, "import_recoveries", {})
    log = invoke(driver, "read_technical_log", {})
    outcomes = [(e["operation"], e["outcome"]) for e in log["entries"]]
    differing = sorted(set(restored.items()) ^ set(before.items()))
    ok = (preview["summary"]["writeCount"] == ROUNDTRIP_HEAVY_FILES + 1 and interrupted != before and
          len(pending) == 1 and pending[0]["root"] == era and pending[0]["status"] == "committing" and
          pending[0]["fileCount"] == ROUNDTRIP_HEAVY_FILES + 1 and
          (outcome, recovered) == ("resolve", None) and restored == before and
          again == ("reject", {"code": "RECOVERY_INVALID", "messageKey": "import.recoveryInvalid"}) and
          tree_snapshot(era) == before and left == [] and ("recover", "succeeded") in outcomes)
    return ok, dict(seen=seen, pending=[dict(p, files=len(p["files"])) for p in pending],
                    recovered=[outcome, recovered], again=again, left=left,
                    differing=[d[0] for d in differing][:10], outcomes=outcomes[-4:])


ROUNDTRIP_CASES = [
    dict(name="both games of the Wine prefix are known, the log is detailed", check=roundtrip_set_up),
    dict(name="an export imported into the other game with a mapping and choices, checked file by file",
         check=roundtrip_export_and_import),
    dict(name="an import the program does not live through is pending after a restart and recovered byte for byte",
         check=roundtrip_killed_import),
]
