# The export commands in the real window, in order against one fresh data directory: an
# installation in a fake Wine prefix, exported in each mode, each archive checked by the
# independent golden script; the game client running; bad requests and destinations; a cancel;
# an export history that is damaged; the technical log's entries.

import json
import os
import re
import shutil
import subprocess
import sys

from harness.fixtures import (GOLDEN_CHECK, game_client, make_installation, manifest_paths, quiet_proc,
    wine_prefix, write)
from harness.page import call, invoke, take_events


EXPORT = {}


def export_fixture(home):
    """An installation in a Wine prefix's program folder with three addons (one large enough for a
    cancel to land mid-export), two accounts with characters, a folder for the archives and a
    proc file system in which a case may start a game client."""
    prefix = wine_prefix(os.path.join(home, "wine prefix"))
    root = make_installation(os.path.join(prefix, "drive_c/Program Files (x86)/World of Warcraft/_retail_"))
    addons = os.path.join(root, "Interface/AddOns")
    write(os.path.join(addons, "MyAddon/MyAddon.toc"),
          "## Interface: 110002\n## Title: My Addon\n## SavedVariables: MyAddonDB\nMyAddon.lua\n")
    write(os.path.join(addons, "MyAddon/MyAddon.lua"), "print('mine')\n")
    write(os.path.join(addons, "MyAddon/media/notes.txt"), "n" * 300)
    write(os.path.join(addons, "Other/Other.toc"), "## Interface: 110002\n## Title: Other\nOther.lua\n")
    write(os.path.join(addons, "Other/Other.lua"), "print('other')\n")
    write(os.path.join(addons, "Big/Big.toc"), "## Interface: 110002\n## Title: Big\n")
    with open(os.path.join(addons, "Big/big.bin"), "wb") as f:
        f.write(os.urandom(24 << 20))
    account = os.path.join(root, "WTF/Account/ACCOUNT")
    write(os.path.join(account, "SavedVariables/MyAddon.lua"), "MyAddonDB = {}\n")
    write(os.path.join(account, "Realm/Hero/SavedVariables/MyAddon.lua"), "MyAddonDB = {hero = 1}\n")
    write(os.path.join(account, "Realm/Alt/SavedVariables/Other.lua"), "OtherDB = {}\n")
    write(os.path.join(root, "WTF/Account/SECOND/SavedVariables/Other.lua"), "OtherDB = {second = 1}\n")
    out = os.path.join(home, "exports")
    os.makedirs(out)
    proc = quiet_proc(home)
    EXPORT.update(root=root, out=out, proc=proc, home=home)
    return {"WINEPREFIX": prefix, "VARNWICK_AUTOMATION_PROC_ROOT": proc}, dict(root=root, out=out)


def files_below(root, *tops):
    paths = []
    for top in tops:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                paths.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return sorted(paths, key=lambda p: p.encode("utf-8"))


def golden(archive):
    done = subprocess.run([sys.executable, GOLDEN_CHECK, archive, EXPORT["root"]], capture_output=True, text=True)
    return done.returncode, (done.stdout + done.stderr).strip()


def prepare(driver, selection, destination, operation_id="e2e-prepare"):
    return call(driver, "prepare_export", {"request": {"path": EXPORT["root"], "destination": destination,
                                                       "selection": selection, "operationId": operation_id}})


def run(driver, plan_id, operation_id="e2e-run", privacy=True, running=False):
    return call(driver, "run_export", {"request": {"planId": plan_id, "operationId": operation_id,
                                                   "privacyAcknowledged": privacy,
                                                   "wowRunningAcknowledged": running}})


def export_set_up(driver):
    invoke(driver, "add_installation", {"path": EXPORT["root"]})
    invoke(driver, "set_technical_log_level", {"level": "detailed"})
    EXPORT["data_dir"] = invoke(driver, "load_preferences", {})["dataDirectory"]
    defaults = invoke(driver, "export_defaults", None)
    pattern = re.escape(EXPORT["data_dir"].rstrip("/")) + r"/Varnwick-[1-9][0-9]*\.varnwick"
    return defaults["lastExport"] is None and re.fullmatch(pattern, defaults["suggestedPath"]) is not None, defaults


def exports_in(name, selection, expected):
    """A check: `selection` prepared and run into a new archive `name`, which the golden script
    verifies and whose entries are exactly `expected(root)`; export_defaults then names it, and
    the spent plan id is refused."""
    def check(driver):
        destination = os.path.join(EXPORT["out"], name)
        take_events(driver)
        outcome, preview = prepare(driver, selection, destination)
        if outcome != "resolve":
            return False, ["prepare", preview]
        prepare_events = take_events(driver)
        outcome, result = run(driver, preview["planId"])
        if outcome != "resolve":
            return False, ["run", result]
        run_events = take_events(driver)
        want = expected(EXPORT["root"])
        code, said = golden(destination)
        listed = manifest_paths(destination)
        archive = result["archive"]
        _, defaults = call(driver, "export_defaults", None)
        _, again = run(driver, preview["planId"], "e2e-run-again")
        stages = {p["stage"] for n, p in run_events if n == "operation-progress"}
        finished = [p for n, p in prepare_events + run_events if n == "operation-finished"]
        ok = (code == 0 and said == f"ok {len(want)} {archive['manifestHash']}" and listed == want and
              preview["summary"]["fileCount"] == len(want) == archive["fileCount"] and
              preview["summary"]["mode"] == selection["mode"] and preview["processStatus"] == "not_running" and
              archive["path"] == destination and result["historyRecorded"] is True and
              result["warningKeys"] == [] and os.path.isfile(destination) and
              "export.verifying" in stages and
              [f["status"] for f in finished] == ["succeeded", "succeeded"] and
              not any(n == "operation-error" for n, _ in prepare_events + run_events) and
              defaults["lastExport"] is not None and defaults["lastExport"]["destination"] == destination and
              defaults["lastExport"]["manifestHash"] == archive["manifestHash"] and
              defaults["lastExport"]["mode"] == selection["mode"] and
              again == {"code": "INVALID_PLAN", "messageKey": "export.invalidPlan"} and
              not [n for n in os.listdir(EXPORT["out"]) if n.endswith(".partial")])
        return ok, dict(golden=[code, said], listed=listed, want=want, preview=preview, result=result,
                        defaults=defaults, again=again, stages=sorted(stages), finished=finished)
    return check


def with_game_client(driver):
    """A Wine game client of the installation runs: refused without the acknowledgement, the
    plan kept; the same plan id with it exports and warns."""
    client = game_client(EXPORT["proc"], EXPORT["root"])
    destination = os.path.join(EXPORT["out"], "while running.varnwick")
    try:
        _, preview = prepare(driver, {"mode": "selective", "addonIds": ["Other"]}, destination)
        refused = run(driver, preview.get("planId"))
        exists_after_refusal = os.path.exists(destination)
        acknowledged = run(driver, preview.get("planId"), running=True)
    finally:
        shutil.rmtree(client)
    ok = (preview.get("processStatus") == "running" and
          refused == ("reject", {"code": "WOW_RUNNING", "messageKey": "export.runningConfirm"}) and
          not exists_after_refusal and acknowledged[0] == "resolve" and
          acknowledged[1]["warningKeys"] == ["export.runningWarning"] and os.path.isfile(destination))
    return ok, [preview, refused, acknowledged]


def bad_requests(driver):
    """Malformed requests are the bridge's refusal texts; refused destinations write nothing."""
    out, root = EXPORT["out"], EXPORT["root"]
    before = sorted(os.listdir(out))
    linked = os.path.join(EXPORT["home"], "linked exports")
    os.symlink(out, linked)
    os.symlink(os.path.join(out, "elsewhere.varnwick"), os.path.join(out, "a link.varnwick"))
    write(os.path.join(out, "taken.varnwick"), "x")
    before = sorted(os.listdir(out))
    full = {"mode": "full"}
    prefix = "invalid args `request` for command `prepare_export`: "
    cases = [
        (lambda: prepare(driver, {"mode": "full", "extra": 1}, os.path.join(out, "x.varnwick")),
         ("reject", prefix + "unknown field `extra`, expected one of `mode`, `addonIds`, `groupIds`, "
                             "`configurationPaths`, `accounts`, `profiles`, `includeAssociated`, `includeShared`")),
        (lambda: prepare(driver, {"mode": "selective", "addonIds": None}, os.path.join(out, "x.varnwick")),
         ("reject", prefix + "invalid type: null, expected a sequence")),
        (lambda: prepare(driver, {"mode": "selective", "profiles": [None]}, os.path.join(out, "x.varnwick")),
         ("reject", prefix + "invalid type: null, expected struct ProfileTarget")),
        (lambda: prepare(driver, {"mode": "everything"}, os.path.join(out, "x.varnwick")),
         ("reject", prefix + "unknown variant `everything`, expected one of `full`, `selective`, `inventory`")),
        (lambda: call(driver, "run_export", {"request": {"planId": "1-0", "operationId": "x",
                                                          "privacyAcknowledged": True}}),
         ("reject", "invalid args `request` for command `run_export`: missing field `wowRunningAcknowledged`")),
        (lambda: run(driver, "1-0", privacy=False), ("reject", {"code": "EXPORT_PRIVACY",
                                                                "messageKey": "export.privacy"})),
        (lambda: run(driver, "1-0"), ("reject", {"code": "INVALID_PLAN", "messageKey": "export.invalidPlan"})),
    ]
    destination_error = ("reject", {"code": "EXPORT_DESTINATION", "messageKey": "export.destination"})
    inside_game = ("reject", {"code": "EXPORT_INSIDE_GAME", "messageKey": "export.insideGame"})
    for destination, want in [
        ("exports/relative.varnwick", destination_error),
        (os.path.join(out, "no extension"), destination_error),
        (os.path.join(out, "archive.zip"), destination_error),
        (os.path.join(out, ".varnwick"), destination_error),
        (os.path.join(out, "taken.varnwick"), destination_error),
        (os.path.join(out, "a link.varnwick"), destination_error),
        (os.path.join(linked, "under a link.varnwick"), destination_error),
        (os.path.join(root, "WTF/inside.varnwick"), inside_game),
        (os.path.join(root, "Interface/../WTF/./second spelling.varnwick"), inside_game),
    ]:
        cases.append((lambda d=destination: prepare(driver, full, d), want))
    got = [c() for c, _ in cases]
    wrong = [[g, w] for g, (_, w) in zip(got, cases) if list(g) != list(w)]
    after = sorted(os.listdir(out))
    # A letter case of the extension's own is accepted.
    upper = prepare(driver, full, os.path.join(out, "Upper.VARNWICK"))
    os.remove(os.path.join(out, "taken.varnwick"))
    os.remove(os.path.join(out, "a link.varnwick"))
    os.remove(linked)
    return not wrong and after == before and upper[0] == "resolve", dict(wrong=wrong, before=before, after=after,
                                                                         upper=upper)


CANCEL_SCRIPT = """
const [planId, done] = arguments;
const id = 'e2e-export-cancel';
const events = [];
let asked = false;
const stops = ['operation-progress', 'operation-finished', 'operation-error'].map((name) =>
  window.__varnwick.listen(name, (p) => {
    if (p.operationId !== id) return;
    events.push([name, p]);
    if (name === 'operation-progress' && !asked) {
      asked = true;
      window.__varnwick.invoke('cancel_scan', {operationId: id});
    }
  }));
const stop = () => stops.forEach((s) => s());
window.__varnwick.invoke('run_export', {request: {planId, operationId: id, privacyAcknowledged: true,
                                                  wowRunningAcknowledged: false}}).then(
  (v) => { stop(); done({outcome: 'resolve', value: v, events}); },
  (e) => { stop(); done({outcome: 'reject', value: e, events}); });
"""


def cancelled_export(driver):
    """cancel_scan during run_export: no archive and no temporary file; the plan stays."""
    destination = os.path.join(EXPORT["out"], "cancelled.varnwick")
    before = sorted(os.listdir(EXPORT["out"]))
    _, preview = prepare(driver, {"mode": "selective", "addonIds": ["Big"]}, destination)
    got = driver.execute_async(CANCEL_SCRIPT, [preview.get("planId")])
    after = sorted(os.listdir(EXPORT["out"]))
    finished = [p["status"] for n, p in got["events"] if n == "operation-finished"]
    # The plan was kept: the same id now exports.
    again = run(driver, preview.get("planId"))
    ok = (got["outcome"] == "reject" and got["value"] == {"code": "CANCELLED", "messageKey": "export.cancelled"} and
          finished == ["cancelled"] and after == before and again[0] == "resolve" and os.path.isfile(destination))
    return ok, dict(got=got, before=before, after=after, again=again)


def damaged_history(driver):
    """Odd entries in export-history never hang the defaults and never hide a good record; a
    history that is a file or a link fails the defaults and turns a record into a warning."""
    history = os.path.join(EXPORT["data_dir"], "export-history")
    _, first = call(driver, "export_defaults", None)
    os.makedirs(os.path.join(history, "x.json"))
    os.mkfifo(os.path.join(history, "y.json"))
    good = first["lastExport"]
    write(os.path.join(history, "99999999999999999999-extra.json"), json.dumps(dict(good, note=1)))
    write(os.path.join(history, "99999999999999999998-short.json"),
          json.dumps(dict(good, manifestHash="a" * 63), separators=(",", ":")))
    _, second = call(driver, "export_defaults", None)

    moved = history + ".kept"
    os.rename(history, moved)
    write(history, "not a folder")
    failed_defaults = call(driver, "export_defaults", None)
    take_events(driver)
    destination = os.path.join(EXPORT["out"], "unrecorded.varnwick")
    _, preview = prepare(driver, {"mode": "inventory"}, destination)
    recorded = run(driver, preview.get("planId"))
    events = take_events(driver)
    os.remove(history)
    os.symlink(moved, history)
    linked_defaults = call(driver, "export_defaults", None)
    os.remove(history)
    os.rename(moved, history)
    storage = ("reject", {"code": "STORAGE_UNAVAILABLE", "messageKey": "errors.storage"})
    finished = [p["status"] for n, p in events if n == "operation-finished"]
    ok = (second["lastExport"] == good and failed_defaults == storage and linked_defaults == storage and
          recorded[0] == "resolve" and recorded[1]["historyRecorded"] is False and
          recorded[1]["warningKeys"] == ["export.historyFailed"] and os.path.isfile(destination) and
          finished == ["succeeded", "failed"] and not any(n == "operation-error" for n, _ in events))
    return ok, dict(first=first, second=second, failed=failed_defaults, linked=linked_defaults, run=recorded,
                    events=events)


def export_log(driver):
    """At the level "detailed" every export_plan and export outcome is in the log, with no path
    or file name."""
    log = invoke(driver, "read_technical_log", {})
    text = json.dumps(log)
    kinds = [(e["operation"], e["outcome"]) for e in log["entries"] if e["operation"] in ("export_plan", "export")]
    ok = (log["level"] == "detailed" and ("export_plan", "succeeded") in kinds and ("export", "succeeded") in kinds and
          ("export", "cancelled") in kinds and ("export", "failed") in kinds and
          EXPORT["root"] not in text and EXPORT["out"] not in text and ".varnwick" not in text and
          "Varnwick-" not in text)
    return ok, log


def account_files(root):
    return files_below(root, "WTF/Account/ACCOUNT")


EXPORT_CASES = [
    dict(name="export_defaults of a new data directory suggests a name there and no last export",
         check=export_set_up),
    dict(name="a full export is verified by the golden script and named by export_defaults",
         check=exports_in("full.varnwick", {"mode": "full"},
                          lambda root: files_below(root, "Interface/AddOns", "WTF"))),
    dict(name="a selective export by addon holds exactly the addon's files",
         check=exports_in("addon.varnwick", {"mode": "selective", "addonIds": ["MyAddon"]},
                          lambda root: files_below(root, "Interface/AddOns/MyAddon"))),
    dict(name="a selective export by account holds exactly the account's configuration files",
         check=exports_in("account.varnwick", {"mode": "selective", "accounts": ["ACCOUNT"]}, account_files)),
    dict(name="a selective export by character holds exactly the character's configuration files",
         check=exports_in("character.VarnWick", {"mode": "selective", "profiles": [
             {"account": "ACCOUNT", "realm": "Realm", "character": "Hero"}]},
             lambda root: files_below(root, "WTF/Account/ACCOUNT/Realm/Hero"))),
    dict(name="an inventory-only export holds no files",
         check=exports_in("inventory.varnwick", {"mode": "inventory"}, lambda root: [])),
    dict(name="run_export while a game client runs needs the acknowledgement and then warns",
         check=with_game_client),
    dict(name="malformed requests and refused destinations are refused and write nothing",
         check=bad_requests),
    dict(name="cancel_scan during run_export leaves no archive and no temporary file",
         check=cancelled_export),
    dict(name="a damaged export history never hangs and an unwritable one is a warning",
         check=damaged_history),
    dict(name="the technical log holds the export outcomes without a path or a name",
         check=export_log),
]
