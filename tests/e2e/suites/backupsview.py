# The backups view after an import into the import suite's classic era installation: the backup
# and the history listed, the backup's files, its verification, its restoration (the files come
# back on disk) and its deletion (its copies go), all through the view; pictures of each state.

import os

from harness.fixtures import import_fixture, long_name_addons, make_installation, tree_snapshot, write
from harness.page import (IN_SIGHT_SCRIPT, backupsview_history, backupsview_notice, both_themes, catalogue, click,
    invoke, open_route, reload, save_preferences, screenshot, set_window, wait_still)
from harness.program import DATA_DIR_NAME, RUN
from harness.webdriver import poll


# The files of a large import whose restore is reviewed: addons of long names and many settings
# files of long paths.
BACKUPSVIEW_LONG_FILES = 270


def backupsview_fixture(home):
    env, fixture = import_fixture(home)
    # A third game, in which no game client runs, to be exported and imported in full.
    many = make_installation(os.path.join(home, "games/Viele Dateien/_classic_"))
    long_name_addons(many)
    for i in range(BACKUPSVIEW_LONG_FILES):
        write(os.path.join(many, f"WTF/Account/SPIELERKONTO123456/Der Abyssische Rat/Schattenwandlerin{i // 30:02}/"
                                 f"SavedVariables/Äußerst_Ausführliche_Schlachtzugsanzeige_{i:03}.lua"), f"-- {i}\n")
    return env, dict(fixture, many=many, operations=os.path.join(home, DATA_DIR_NAME, "import-operations"))


def backupsview_files(root):
    """Every file below `root` with its bytes (a restore puts files back and leaves folders)."""
    return {rel: entry for rel, entry in tree_snapshot(root).items() if entry[0] != "dir"}


def backupsview_import(driver, fixture):
    """Imports the archive into the era installation with its Config.wtf replaced; the files
    before and after, and the import's answer, are kept for the cases below."""
    invoke(driver, "add_installation", {"path": fixture["era"], "select": True})
    invoke(driver, "add_installation", {"path": fixture["retail"], "select": False})
    save_preferences(driver, onboardingCompleted=True, theme="dark", language="en")
    before = backupsview_files(fixture["era"])
    preview = invoke(driver, "analyze_import", {"request": {
        "archive": fixture["archive"], "destination": fixture["era"],
        "options": {"choices": [{"path": "WTF/Config.wtf", "action": "replace"}]}, "operationId": "e2e-bv-import"}})
    result = invoke(driver, "run_import", {"request": {
        "planId": preview["planId"], "operationId": "e2e-bv-import", "confirmed": True}})
    after = backupsview_files(fixture["era"])
    RUN["backupsview"] = dict(before=before, after=after, backup=result["operationId"], folder=result["backup"])
    reload(driver)  # the page read its preferences before onboarding was completed
    return before != after and result["written"] > 0, result


def backupsview_open(driver, theme="dark"):
    open_route(driver, "#/backups", theme)
    poll("the backups", lambda: driver.execute(
        "return document.querySelector('[data-backup], [data-test=\"backups-empty\"]') && true || null"), 30)


def backupsview_lists_the_import(driver, fixture):
    """The import's backup is listed with its installation and status; the history has the import."""
    state = RUN["backupsview"]
    backupsview_open(driver)
    row = driver.execute("const r = document.querySelector(`[data-backup=\"${arguments[0]}\"]`);"
                         "return r && [...r.querySelectorAll('td')].map((c) => c.textContent.trim())", [state["backup"]])
    shots = {}
    both_themes(driver, "backupsview-list", shots, '[data-test="backups-list"]')
    kinds = backupsview_history(driver)
    both_themes(driver, "backupsview-history", shots, '[data-test="backups-list"]')
    english = catalogue("en")
    ok = (row is not None and row[1] == fixture["era"] and row[2] == english["history.status_complete"] and
          [state["backup"], "import"] in kinds and all(shots.values()) and len(shots) == 8)
    return ok, dict(row=row, kinds=kinds, shots=shots)


def backupsview_select(driver, backup_id):
    click(driver, f'[data-backup="{backup_id}"] [data-test="backup-details"]')
    return poll("the backup's files", lambda: driver.execute(
        "const l = [...document.querySelectorAll('[data-test=\"backup-files\"] li')];"
        "return l.length ? l.map((e) => e.dataset.path) : null"), 30)


def backupsview_detail_and_verify(driver, fixture):
    """The detail lists the files the import wrote; verifying says the copies are sound."""
    state = RUN["backupsview"]
    backupsview_open(driver)
    paths = backupsview_select(driver, state["backup"])
    written = sorted(rel.replace(os.sep, "/") for rel in state["after"] if state["after"][rel] != state["before"].get(rel))
    click(driver, '[data-test="backup-verify"]')
    notice = backupsview_notice(driver, "the verification")
    shots = {}
    both_themes(driver, "backupsview-detail", shots, '[data-test="backup-detail"]')
    ok = sorted(paths) == written and notice == catalogue("en")["copies.verified"] and all(shots.values())
    return ok, dict(paths=paths, written=written, notice=notice, shots=shots)


def backupsview_restore(driver, fixture):
    """The review lists each file's action; with the consent the restore puts every file back as
    it was before the import, and leaves a backup of its own."""
    state = RUN["backupsview"]
    backupsview_open(driver)
    backupsview_select(driver, state["backup"])
    click(driver, '[data-test="backup-prepare"]')
    actions = poll("the review", lambda: driver.execute(
        "const l = [...document.querySelectorAll('[data-test=\"backup-plan-files\"] li')];"
        "return l.length ? Object.fromEntries(l.map((e) => [e.dataset.path, e.textContent.split('·').pop().trim()]))"
        " : null"), 30)
    blocked = driver.execute("return document.querySelector('[data-test=\"backup-restore\"]').disabled")
    shots = {}
    both_themes(driver, "backupsview-review", shots, '[data-test="backup-review"]')
    english = catalogue("en")
    want = {rel.replace(os.sep, "/"): english["copies.action_" + ("replace" if rel in state["before"] else "remove")]
            for rel in state["after"] if state["after"][rel] != state["before"].get(rel)}
    click(driver, '[data-test="restore-consent"]')
    click(driver, '[data-test="backup-restore"]')
    notice = backupsview_notice(driver, "the restore")
    restored = backupsview_files(fixture["era"])
    both_themes(driver, "backupsview-restored", shots, '[data-test="workshop-status"]')
    folders = sorted(os.listdir(fixture["operations"]))
    ok = (actions == want and blocked and notice == english["copies.restored"] and restored == state["before"] and
          len([f for f in folders if f != "operation.lock"]) == 2 and all(shots.values()))
    return ok, dict(actions=actions, want=want, blocked=blocked, notice=notice, same=restored == state["before"],
                    folders=folders, shots=shots)


def backupsview_delete(driver, fixture):
    """With the consent, the import's backup is deleted: its copies leave the disk, it leaves the
    backups table, and the history keeps the import."""
    state = RUN["backupsview"]
    folder = state["folder"]
    copies = [n for n in os.listdir(folder) if n.endswith(".backup")]
    backupsview_open(driver)
    backupsview_select(driver, state["backup"])
    driver.execute("document.querySelector('[data-test=\"backup-delete\"]').open = true")
    blocked = driver.execute("return document.querySelector('[data-test=\"backup-remove\"]').disabled")
    shots = {}
    both_themes(driver, "backupsview-delete", shots, '[data-test="backup-delete"]')
    click(driver, '[data-test="delete-consent"]')
    click(driver, '[data-test="backup-remove"]')
    notice = backupsview_notice(driver, "the deletion")
    left = [n for n in os.listdir(folder) if n.endswith(".backup")]
    listed = driver.execute("return !!document.querySelector(`[data-backup=\"${arguments[0]}\"]`)", [state["backup"]])
    kinds = backupsview_history(driver)
    both_themes(driver, "backupsview-deleted", shots, '[data-test="backups-list"]')
    ok = (copies and not left and blocked and notice == catalogue("en")["copies.deleted"] and not listed and
          [state["backup"], "import"] in kinds and all(shots.values()))
    return ok, dict(copies=copies, left=left, blocked=blocked, notice=notice, listed=listed, kinds=kinds, shots=shots)


def backupsview_long_review(driver, fixture):
    """The restore review of an import of some 280 files: the list is folded under its counts and
    the consent and the restore button are in the window as the review opens; with the list
    opened and read further down, they stay in the window. Both themes, both sizes."""
    invoke(driver, "add_installation", {"path": fixture["many"], "select": False})
    # The fixture's game client runs (of another game): the export goes on once it is acknowledged.
    plan = invoke(driver, "prepare_export", {"request": {
        "path": fixture["many"], "destination": os.path.join(os.path.dirname(fixture["archive"]), "many.varnwick"),
        "selection": {"mode": "full"}, "operationId": "e2e-bv-many-plan"}})
    archive = invoke(driver, "run_export", {"request": {
        "planId": plan["planId"], "operationId": "e2e-bv-many-export", "privacyAcknowledged": True,
        "wowRunningAcknowledged": True}})["archive"]["path"]
    preview = invoke(driver, "analyze_import", {"request": {
        "archive": archive, "destination": fixture["era"], "options": {}, "operationId": "e2e-bv-many"}})
    result = invoke(driver, "run_import", {"request": {
        "planId": preview["planId"], "operationId": "e2e-bv-many", "confirmed": True}})
    faults, shots = [], {}
    try:
        for theme in ["dark", "light"]:
            for size in [(1180, 800), None]:
                backupsview_open(driver, theme)
                inner = set_window(driver, size)
                where = f"{theme} {inner[0]}x{inner[1]}"
                backupsview_select(driver, result["operationId"])
                click(driver, '[data-test="backup-prepare"]')
                poll("the review", lambda: driver.execute(
                    "return document.querySelector('[data-test=\"backup-plan-summary\"]') && true || null"), 30)
                # The review takes the focus and is scrolled to: the scroll has ended when the page stops.
                wait_still(driver, "the page scrolled to the review")
                folded = driver.execute("return !document.querySelector('[data-test=\"backup-plan\"]').open")
                summary = driver.execute("return document.querySelector('[data-test=\"backup-plan-summary\"]').textContent")
                sight = [driver.execute(IN_SIGHT_SCRIPT, [css]) for css in
                         ['[data-test="restore-consent"]', '[data-test="backup-restore"]']]
                name = f"backupsview-long-review-{theme}-{inner[0]}x{inner[1]}"
                shots[name] = list(screenshot(driver, name)) == inner
                driver.execute("const d = document.querySelector('[data-test=\"backup-plan\"]'); d.open = true;"
                               "d.querySelectorAll('li')[12].scrollIntoView({block: 'center', behavior: 'instant'});")
                wait_still(driver, "the opened list scrolled to its thirteenth file")
                opened = [driver.execute(IN_SIGHT_SCRIPT, [css]) for css in
                          ['[data-test="restore-consent"]', '[data-test="backup-restore"]']]
                shots[name + "-opened"] = list(screenshot(driver, name + "-opened")) == inner
                if not folded or f"{result['written']:,}" not in summary.replace("\u202f", ",").replace(".", ","):
                    faults.append([where, "the list is not folded under its count", folded, summary])
                if sight != [True, True] or opened != [True, True]:
                    faults.append([where, "the decision is out of sight", sight, opened])
    finally:
        set_window(driver, (1180, 800))
        save_preferences(driver, theme="dark")
    return result["written"] >= BACKUPSVIEW_LONG_FILES and not faults and all(shots.values()) and len(shots) == 8, \
        dict(written=result["written"], faults=faults, shots=shots)


BACKUPSVIEW_CASES = [
    dict(name="an import into the era installation leaves a backup", fixture=True, check=backupsview_import),
    dict(name="the view lists the import's backup and its history entry", fixture=True,
         check=backupsview_lists_the_import),
    dict(name="the backup's detail lists the imported files and verifies them", fixture=True,
         check=backupsview_detail_and_verify),
    dict(name="a restore reviewed and confirmed in the view puts every file back", fixture=True,
         check=backupsview_restore),
    dict(name="a deletion confirmed in the view removes the backup's copies", fixture=True,
         check=backupsview_delete),
    dict(name="a long restore review keeps its consent and restore button in the window", fixture=True,
         check=backupsview_long_review),
]
