# The whole program as a new user meets it, through the window only: onboarding finds the two
# games of a Wine prefix and scans the retail one; a character is exported; the archive is
# imported into the classic era game with the character moved to a new name; the two games are
# compared; the import's backup is restored and then deleted. Each step's result is checked on
# disk.

import json
import os
import shutil
import subprocess
import sys

from harness.fixtures import GOLDEN_CHECK, manifest_paths, quiet_proc, read_bytes, tree_snapshot, views_fixture, write
from harness.page import (COMPAREVIEW_ROWS_SCRIPT, backupsview_history, backupsview_notice, catalogue, choose, click,
    onboarding_to_the_dashboard, pick, scan_over, shown, tick_label, walk_present, walk_type)
from harness.program import DATA_DIR_NAME, RUN
from harness.webdriver import poll


WALK_HERO = "WTF/Account/ALICE/Silvermoon/Hero/SavedVariables/Atlas_Options.lua"
WALK_NEW = "WTF/Account/ALICE/Silvermoon/Newhero"


def walk_fixture(home):
    """The views suite's two games without the large media addon, the retail character's
    settings of its own, no game client running and a folder for the archive."""
    env, fixture = views_fixture(home)
    shutil.rmtree(os.path.join(fixture["era"], "Interface/AddOns/Soundboard"))
    write(os.path.join(fixture["retail"], WALK_HERO), 'AtlasOptionsDB = {\n  ["scale"] = 1.25,\n}\n')
    out = os.path.join(home, "exports")
    os.makedirs(out)
    RUN["walk"] = {}
    return dict(env, VARNWICK_AUTOMATION_PROC_ROOT=quiet_proc(home)), \
        dict(fixture, out=out, operations=os.path.join(home, DATA_DIR_NAME, "import-operations"))


def walk_export_a_character(driver, fixture):
    """One character ticked in the export view: the archive holds its settings and is sound."""
    click(driver, '[data-section="export"]')
    shown(driver, "#/export")
    scan_over(driver)
    click(driver, '[data-mode="selective"]')
    walk_present(driver, '[data-test="export-profiles"] input')
    tick_label(driver, '[data-test="export-profiles"]', "ALICE / Silvermoon / Hero")
    destination = os.path.join(fixture["out"], "hero.varnwick")
    walk_type(driver, '[data-test="export-destination-path"] input', destination)
    click(driver, '[data-test="export-review"]')
    walk_present(driver, '.export-preview')
    tick_label(driver, '.export-preview', catalogue("en")["export.privacy"])
    click(driver, '[data-test="export-create"]')
    archive = poll("the export's result", lambda: driver.execute(
        "const e = document.querySelector('[data-test=\"export-archive-path\"]'); return e && e.textContent"), 60)
    listed = manifest_paths(archive)
    checked = subprocess.run([sys.executable, GOLDEN_CHECK, archive, fixture["retail"]], capture_output=True, text=True)
    RUN["walk"]["archive"] = archive
    ok = archive == destination and WALK_HERO in listed and checked.returncode == 0 and \
        not any(p.startswith("WTF/Account/BOB/") for p in listed)
    return ok, dict(archive=archive, listed=listed, check=(checked.stdout + checked.stderr)[-400:])


def walk_import_with_a_mapping(driver, fixture):
    """The archive analysed against the classic era game, the character mapped to a new name,
    reviewed, consented and imported: the new character holds the exported settings, the old
    one is untouched."""
    era = fixture["era"]
    before = tree_snapshot(era)
    click(driver, '[data-section="import"]')
    shown(driver, "#/import")
    walk_type(driver, '[data-test="import-archive"] input', RUN["walk"]["archive"])
    pick(driver, '[data-test="import-destination"]', f"{catalogue('en')['variant.classic_era']} — {era}")
    scan_over(driver)
    click(driver, '[data-test="import-analyze"]')
    walk_present(driver, '[data-test="import-comparison"]')
    driver.execute("document.querySelector('[data-test=\"import-mappings\"]').open = true")
    pick(driver, '[data-test="mapping-source"]', "ALICE/Silvermoon/Hero")
    walk_type(driver, '[data-test="mapping-destination"] input', WALK_NEW)
    click(driver, '[data-test="mapping-add"]')
    walk_present(driver, '[data-test="mapping"]')
    click(driver, '[data-test="import-review"]')
    walk_present(driver, '[data-test="import-confirm"]')
    relocated = driver.execute("return !!document.querySelector('[data-test=\"relocation-warning\"]')")
    click(driver, '[data-test="import-consent"]')
    click(driver, '[data-test="import-execute"]')
    backup = poll("the import's result", lambda: driver.execute(
        "const e = document.querySelector('[data-test=\"import-backup\"]'); return e && e.textContent.trim()"), 60)
    RUN["walk"]["backup"] = backup
    RUN["walk"]["imported"] = tree_snapshot(era)
    moved = read_bytes(era, WALK_NEW + "/SavedVariables/Atlas_Options.lua")
    ok = (relocated and moved == read_bytes(fixture["retail"], WALK_HERO) and
          read_bytes(era, WALK_HERO) == before[os.path.join(*WALK_HERO.split("/"))][1] and
          os.path.dirname(backup) == fixture["operations"])
    return ok, dict(relocated=relocated, moved=moved, backup=backup)


def walk_compare(driver, fixture):
    """The retail game against the classic era one: the view's statuses of the character files
    are what the two folders hold."""
    english = catalogue("en")
    click(driver, '[data-section="compare"]')
    shown(driver, "#/compare")
    scan_over(driver)
    pick(driver, '[data-test="compare-source"]', f"{english['variant.retail']} — {fixture['retail']}")
    pick(driver, '[data-test="compare-destination"]', f"{english['variant.classic_era']} — {fixture['era']}")
    click(driver, '[data-test="compare-run"]')
    walk_present(driver, '[data-test="compare-results"]')
    choose(driver, '[data-test="compare-category"]', "settings")
    rows = dict((r[0], r[1]) for r in driver.execute(COMPAREVIEW_ROWS_SCRIPT))
    new = WALK_NEW + "/SavedVariables/Atlas_Options.lua"
    on_disk = {WALK_HERO: "changed" if read_bytes(fixture["retail"], WALK_HERO) != read_bytes(fixture["era"], WALK_HERO)
               else "identical",
               new: "destination_only" if read_bytes(fixture["retail"], new) is None and read_bytes(fixture["era"], new)
               else "?"}
    want = {path: english[f"compare.{status}"] for path, status in on_disk.items()}
    ok = rows.get(WALK_HERO) == want[WALK_HERO] == english["compare.changed"] and \
        rows.get(new) == want[new] == english["compare.destination_only"]
    return ok, dict(rows=rows, want=want)


def walk_restore(driver, fixture):
    """The import's backup restored from the backups view: the new character's files are gone
    again and every other file is as the import left it."""
    backup_id = os.path.basename(RUN["walk"]["backup"])
    click(driver, '[data-section="backups"]')
    shown(driver, "#/backups")
    click(driver, f'[data-backup="{backup_id}"] [data-test="backup-details"]')
    walk_present(driver, '[data-test="backup-files"] li')
    click(driver, '[data-test="backup-prepare"]')
    walk_present(driver, '[data-test="backup-review"] [data-test="backup-plan-files"] li')
    click(driver, '[data-test="restore-consent"]')
    click(driver, '[data-test="backup-restore"]')
    notice = backupsview_notice(driver, "the restore")
    after = tree_snapshot(fixture["era"])
    imported = RUN["walk"]["imported"]
    new_files = [rel for rel, entry in imported.items() if entry[0] == "file" and
                 rel.startswith(os.path.join(*WALK_NEW.split("/")))]
    others_kept = all(after.get(rel) == entry for rel, entry in imported.items()
                      if entry[0] == "file" and rel not in new_files)
    ok = notice == catalogue("en")["copies.restored"] and new_files and \
        not any(rel in after and after[rel][0] == "file" for rel in new_files) and others_kept
    return ok, dict(notice=notice, new_files=new_files, others_kept=others_kept)


def walk_delete(driver, fixture):
    """The import's backup deleted from the backups view: its journal says so on disk, only the
    journal is left in its folder, and the history keeps the import."""
    folder = RUN["walk"]["backup"]
    backup_id = os.path.basename(folder)
    click(driver, f'[data-backup="{backup_id}"] [data-test="backup-details"]')
    walk_present(driver, '[data-test="backup-delete"]')
    driver.execute("document.querySelector('[data-test=\"backup-delete\"]').open = true")
    click(driver, '[data-test="delete-consent"]')
    click(driver, '[data-test="backup-remove"]')
    notice = backupsview_notice(driver, "the deletion")
    with open(os.path.join(folder, "journal.json"), encoding="utf-8") as f:
        journal = json.load(f)
    listed = driver.execute("return !!document.querySelector(`[data-backup=\"${arguments[0]}\"]`)", [backup_id])
    kinds = backupsview_history(driver)
    ok = (notice == catalogue("en")["copies.deleted"] and journal.get("backupDeleted") is True and
          os.listdir(folder) == ["journal.json"] and not listed and [backup_id, "import"] in kinds and
          any(kind == "export" for _, kind in kinds))
    return ok, dict(notice=notice, deleted=journal.get("backupDeleted"), left=os.listdir(folder), listed=listed,
                    kinds=kinds)


WALK_CASES = [
    dict(name="onboarding finds both games, selects and scans the retail one", fixture=True,
         check=onboarding_to_the_dashboard),
    dict(name="a character is exported into a sound archive", fixture=True, check=walk_export_a_character),
    dict(name="the archive is imported into the other game with the character moved", fixture=True,
         check=walk_import_with_a_mapping),
    dict(name="the comparison of the two games shows what their folders hold", fixture=True, check=walk_compare),
    dict(name="the import's backup is restored and the moved character is gone", fixture=True, check=walk_restore),
    dict(name="the import's backup is deleted and the history keeps it", fixture=True, check=walk_delete),
]
