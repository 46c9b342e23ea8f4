# A Wine prefix moved to another disk and linked back, as players do when their home folder
# fills up: the import suite's two installations are reached through a link above their roots.
# Through the real window, adding, analysing, importing, comparing and exporting all work on
# them, checked on disk; a link below a root is still refused, and the refusal names the path
# below the root.

import os
import shutil

from harness.fixtures import import_fixture, roundtrip_archive_contents
from harness.page import call, invoke


LINKEDPREFIX = {}


def linkedprefix_fixture(home):
    env, fixture = import_fixture(home)
    # The prefix now lives on "another disk"; its old place is a link to it.
    disk = os.path.join(home, "data disk")
    os.makedirs(disk)
    old = os.path.join(home, "wine prefix")
    moved = os.path.join(disk, "wine prefix")
    shutil.move(old, moved)
    os.symlink(moved, old)
    real_era = os.path.realpath(fixture["era"])
    LINKEDPREFIX.update(fixture, home=home, real_era=real_era, moved=moved,
                        out=os.path.join(home, "linked exports"))
    os.makedirs(LINKEDPREFIX["out"])
    return env, fixture


def linkedprefix_works_through_the_link(driver):
    era, retail, archive = LINKEDPREFIX["era"], LINKEDPREFIX["retail"], LINKEDPREFIX["archive"]
    real_era = LINKEDPREFIX["real_era"]
    wrong = []
    if not os.path.islink(LINKEDPREFIX["home"] + "/wine prefix") or real_era == era:
        return False, ["the fixture has no link above the roots", era, real_era]
    for path in (era, retail):
        outcome, value = call(driver, "add_installation", {"path": path})
        if outcome != "resolve":
            return False, ["add_installation", path, value]
    listed = invoke(driver, "list_installations", {"discover": False})["installations"]
    if sorted(r["path"] for r in listed) != sorted([era, retail]):
        wrong.append(["the list shows other paths than the ones chosen", [r["path"] for r in listed]])

    outcome, preview = call(driver, "analyze_import", {"request": {
        "archive": archive, "destination": era,
        "options": {"choices": [{"path": "WTF/Config.wtf", "action": "replace"}]}, "operationId": "e2e-linked-1"}})
    if outcome != "resolve":
        return False, wrong + [["analyze_import", preview]]
    writes = sorted(f["destination"] for f in preview["summary"]["files"] if f["write"])
    outcome, result = call(driver, "run_import", {"request": {
        "planId": preview["planId"], "operationId": "e2e-linked-2", "confirmed": True}})
    if outcome != "resolve":
        return False, wrong + [["run_import", result]]
    archived = roundtrip_archive_contents(archive)
    for path in writes:
        on_disk = os.path.join(real_era, *path.split("/"))
        if not os.path.isfile(on_disk):
            wrong.append(["not written on the real disk", path])
        elif open(on_disk, "rb").read() != archived[path]:
            wrong.append(["not the archive's bytes", path])
    if result["written"] != len(writes) or not writes:
        wrong.append(["written", result["written"], len(writes)])

    outcome, report = call(driver, "compare_installations", {"request": {
        "source": retail, "destination": era, "archive": False, "operationId": "e2e-linked-3"}})
    if outcome != "resolve":
        wrong.append(["compare_installations", report])
    else:
        statuses = {(f["destination"] or f["source"]): f["status"] for f in report["files"]}
        for path in writes:
            if statuses.get(path) != "identical":
                wrong.append(["an imported file does not compare equal", path, statuses.get(path)])
                break

    destination = os.path.join(LINKEDPREFIX["out"], "era.varnwick")
    outcome, plan = call(driver, "prepare_export", {"request": {
        "path": era, "destination": destination, "selection": {"mode": "full"}, "operationId": "e2e-linked-4"}})
    if outcome != "resolve":
        wrong.append(["prepare_export", plan])
    else:
        outcome, exported = call(driver, "run_export", {"request": {
            "planId": plan["planId"], "operationId": "e2e-linked-5", "privacyAcknowledged": True,
            # The fixture's game client runs from the other installation.
            "wowRunningAcknowledged": True}})
        if outcome != "resolve":
            wrong.append(["run_export", exported])
        else:
            contents = roundtrip_archive_contents(destination)
            for path in writes:
                if contents.get(path) != archived[path]:
                    wrong.append(["exported file differs", path])

    # Below the root a link is refused as before, named by its path below the root.
    addon = os.path.join(real_era, "Interface", "AddOns", "MyAddon")
    elsewhere = os.path.join(LINKEDPREFIX["home"], "elsewhere MyAddon")
    shutil.move(addon, elsewhere)
    os.symlink(elsewhere, addon)
    outcome, refused = call(driver, "analyze_import", {"request": {
        "archive": archive, "destination": era, "options": {}, "operationId": "e2e-linked-6"}})
    context = refused.get("context", "") if isinstance(refused, dict) else ""
    if outcome != "reject" or refused.get("messageKey") != "import.unsafePath" or \
            not context.startswith("Interface/AddOns/MyAddon/"):
        wrong.append(["a link below the root", outcome, refused])
    return not wrong, wrong


LINKEDPREFIX_CASES = [
    dict(name="an installation reached through a link above its root is added, analysed, imported, compared "
              "and exported, and a link below it is refused by its relative path",
         check=linkedprefix_works_through_the_link),
]
