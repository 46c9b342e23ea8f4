# Names on disk as the game sees them, through the real window: two names are one folder when
# every UTF-16 code unit upper-cases alike (Işık and IŞIK), never by full folding (Weiß is not
# Weiss); an edition whose folders are spelled interface/Addons and Wtf is found, read and written
# where its folders are; a new folder spelled in two cases is made once; and a restore of an
# import's backup takes away the folders the import made.

import json
import os
import shutil
import tempfile

from harness.fixtures import (golden_writer, make_installation, manifest_paths, quiet_proc, read_bytes, tree_snapshot,
    wine_prefix, write_bytes)
from harness.page import call
from harness.program import RUN


LETTERCASE_ACCOUNT = "WTF/Account/ACCOUNTNAME1"
LETTERCASE_REALM = LETTERCASE_ACCOUNT + "/Silvermoon"


def lettercase_archive(home, name, files):
    """An archive of `files` (path -> bytes), written by the golden tests' own writer."""
    golden = golden_writer()
    tree = tempfile.mkdtemp(prefix="e2e-tree-", dir=home)
    for path, content in files.items():
        write_bytes(os.path.join(tree, *path.split("/")), content)
    scratch = tempfile.mkdtemp(prefix="e2e-archive-", dir=home)
    build = golden.Build(tree, [(p, c, 0) for p, c in files.items()],
                         source={"label": "_retail_", "variant": "retail", "gameVersion": "11.0.2.56421"})
    path = os.path.join(home, "archives", name)
    write_bytes(path, build.archive(scratch))
    shutil.rmtree(scratch)
    return path


def lettercase_fixture(home):
    """In a Wine prefix: a retail installation with the characters Weiss and IŞIK; a classic one
    whose folders are spelled interface/Addons and Wtf; an empty classic era one; the archives
    the cases import; and a proc file system without a game client."""
    prefix = wine_prefix(os.path.join(home, "wine prefix"))
    game = os.path.join(prefix, "drive_c/Program Files (x86)/World of Warcraft")
    retail = make_installation(os.path.join(game, "_retail_"))
    write_bytes(os.path.join(retail, *f"{LETTERCASE_REALM}/Weiss/AddOns.txt".split("/")), b"Weiss's addons\n")
    write_bytes(os.path.join(retail, *f"{LETTERCASE_REALM}/IŞIK/AddOns.txt".split("/")), b"old list\n")
    classic = os.path.join(game, "_classic_")
    classic_files = {
        "interface/Addons/Atlas/Atlas.toc": b"## Interface: 40400\n## Title: Atlas\nAtlas.lua\n",
        "interface/Addons/Atlas/Atlas.lua": b"Atlas = {}\n",
        "Wtf/Config.wtf": b'SET locale "enUS"\r\n',
        "Wtf/Account/ACCOUNTNAME1/SavedVariables/Atlas.lua": b"AtlasDB = {}\n",
    }
    for path, content in classic_files.items():
        write_bytes(os.path.join(classic, *path.split("/")), content)
    era = make_installation(os.path.join(game, "_classic_era_"))

    names = lettercase_archive(home, "names.varnwick", {
        f"{LETTERCASE_REALM}/Weiß/AddOns.txt": b"Weiss-with-sharp-s addons\n",
        f"{LETTERCASE_REALM}/Weiß/SavedVariables/Foo.lua": b"FooDB = {}\n",
        f"{LETTERCASE_REALM}/Işık/AddOns.txt": b"new list\n",
    })
    into_classic = lettercase_archive(home, "classic.varnwick", {
        "Interface/AddOns/Atlas/Atlas.lua": b"Atlas = { version = 2 }\n",
        "Interface/AddOns/Questie/Questie.toc": b"## Interface: 40400\n## Title: Questie\n",
        "WTF/Account/ACCOUNTNAME1/SavedVariables/Questie.lua": b"QuestieDB = {}\n",
    })
    spelled_twice = lettercase_archive(home, "spelled-twice.varnwick", {
        f"{LETTERCASE_ACCOUNT}/Stormrage/Morwen/AddOns.txt": b"Morwen\n",
        f"{LETTERCASE_ACCOUNT}/Stormrage/Morwen/SavedVariables/Foo.lua": b"FooPerChar = {}\n",
        f"{LETTERCASE_REALM}/Aria/AddOns.txt": b"Aria\n",
        "Interface/AddOns/Foo/Foo.toc": b"## Title: Foo\n",
        "Interface/AddOns/foo/Bar.lua": b"-- bar\n",
    })
    addons = {}
    for name in ("Alpha", "Beta", "Gamma", "Delta"):
        addons[f"Interface/AddOns/{name}/{name}.toc"] = f"## Title: {name}\n".encode()
        addons[f"Interface/AddOns/{name}/Libs/Lib.lua"] = b"-- lib\n"
    addons["WTF/Account/SECOND/Silvermoon/Hero/SavedVariables/Alpha.lua"] = b"AlphaPerChar = {}\n"
    addons["WTF/Account/SECOND/SavedVariables/Alpha.lua"] = b"AlphaDB = {}\n"
    new_folders = lettercase_archive(home, "new-folders.varnwick", addons)

    proc = quiet_proc(home)
    fixture = dict(game=game, retail=retail, classic=classic, era=era, classicFiles=classic_files,
                   names=names, intoClassic=into_classic, spelledTwice=spelled_twice, newFolders=new_folders)
    RUN["lettercase_fixture"] = fixture
    return {"WINEPREFIX": prefix, "VARNWICK_AUTOMATION_PROC_ROOT": proc}, fixture


def lettercase_import(driver, archive, destination, options, operation_id):
    """analyze_import, then run_import of its plan: (preview, result), or an error list."""
    outcome, preview = call(driver, "analyze_import", {"request": {
        "archive": archive, "destination": destination, "options": options, "operationId": operation_id}})
    if outcome != "resolve":
        return None, ["analyze_import", preview]
    outcome, result = call(driver, "run_import", {"request": {
        "planId": preview["planId"], "operationId": operation_id + "-run", "confirmed": True}})
    if outcome != "resolve":
        return None, ["run_import", result, preview]
    return preview, result


def lettercase_restore(driver, backup_id, operation_id):
    """prepare_restore of the backup `backup_id`, then restore_backup of its plan: (the
    ApplyResult, None), or (None, the error list)."""
    outcome, plan = call(driver, "prepare_restore", {"id": backup_id, "operationId": operation_id + "-plan"})
    if outcome != "resolve":
        return None, ["prepare_restore", plan]
    outcome, restored = call(driver, "restore_backup", {"request": {
        "planId": plan["planId"], "confirmed": True, "operationId": operation_id}})
    if outcome != "resolve":
        return None, ["restore_backup", restored]
    return restored, None


def lettercase_addons(driver, root, operation_id):
    """The ids of the addons a scan of `root` finds, or the scan's error."""
    outcome, scanned = call(driver, "scan_installation", {"path": root, "operationId": operation_id})
    return [a["id"] for a in scanned["inventory"]["addons"]] if outcome == "resolve" else [outcome, scanned]


def lettercase_names_as_the_game_sees_them(driver):
    """Weiß beside Weiss becomes a folder of its own and Weiss's file stays; Işık is written into
    the IŞIK folder the game reads for it, and no second folder appears."""
    fixture = RUN["lettercase_fixture"]
    retail = fixture["retail"]
    outcome, value = call(driver, "add_installation", {"path": retail})
    if outcome != "resolve":
        return False, ["add_installation", value]
    preview, result = lettercase_import(driver, fixture["names"], retail, {
        "choices": [{"path": f"{LETTERCASE_REALM}/Işık/AddOns.txt", "action": "replace"}]}, "e2e-case-names")
    if preview is None:
        return False, result
    statuses = {f["source"]: f["status"] for f in preview["summary"]["files"]}
    realm = os.path.join(retail, *LETTERCASE_REALM.split("/"))
    ok = {
        "statuses": statuses == {f"{LETTERCASE_REALM}/Weiß/AddOns.txt": "new",
                                 f"{LETTERCASE_REALM}/Weiß/SavedVariables/Foo.lua": "new",
                                 f"{LETTERCASE_REALM}/Işık/AddOns.txt": "conflict"},
        "written": result["written"] == 3,
        "Weiss untouched": read_bytes(realm, "Weiss/AddOns.txt") == b"Weiss's addons\n" and
                           sorted(os.listdir(os.path.join(realm, "Weiss"))) == ["AddOns.txt"],
        "Weiß made": read_bytes(realm, "Weiß/AddOns.txt") == b"Weiss-with-sharp-s addons\n" and
                     read_bytes(realm, "Weiß/SavedVariables/Foo.lua") == b"FooDB = {}\n",
        "IŞIK written": read_bytes(realm, "IŞIK/AddOns.txt") == b"new list\n",
        "characters": sorted(os.listdir(realm)) == sorted(["Weiss", "Weiß", "IŞIK"]),
    }
    return all(ok.values()), {k: v for k, v in ok.items() if not v} or ok


def lettercase_edition_spelled_otherwise(driver):
    """An edition with interface/Addons and Wtf is found by discovery and added whole or through
    its game folder; its scan, export and comparison name canonical paths; an import into it
    writes into the folders it has."""
    fixture = RUN["lettercase_fixture"]
    classic = fixture["classic"]
    outcome, discovered = call(driver, "list_installations", {"discover": True})
    if outcome != "resolve":
        return False, ["list_installations", discovered]
    found = {r["path"].rstrip("/"): r for r in discovered["installations"]}
    outcome, through_game = call(driver, "add_installation", {"path": fixture["game"]})
    outcome_self, itself = call(driver, "add_installation", {"path": classic, "select": True})
    outcome_scan, scanned = call(driver, "scan_installation", {"path": classic, "operationId": "e2e-case-scan"})
    if outcome_scan != "resolve":
        return False, ["scan_installation", scanned, discovered, through_game, itself]
    inventory = scanned["inventory"]

    destination = os.path.join(os.path.dirname(fixture["names"]), "from-classic.varnwick")
    outcome, prepared = call(driver, "prepare_export", {"request": {
        "path": classic, "destination": destination, "selection": {"mode": "full"}, "operationId": "e2e-case-prep"}})
    if outcome != "resolve":
        return False, ["prepare_export", prepared]
    outcome, exported = call(driver, "run_export", {"request": {
        "planId": prepared["planId"], "operationId": "e2e-case-export", "privacyAcknowledged": True,
        "wowRunningAcknowledged": False}})
    if outcome != "resolve":
        return False, ["run_export", exported]
    listed = manifest_paths(destination)
    outcome, compared = call(driver, "compare_installations", {"request": {
        "source": destination, "destination": classic, "archive": True, "operationId": "e2e-case-compare"}})
    if outcome != "resolve":
        return False, ["compare_installations", compared]

    before = tree_snapshot(classic)
    preview, result = lettercase_import(driver, fixture["intoClassic"], classic, {
        "choices": [{"path": "Interface/AddOns/Atlas/Atlas.lua", "action": "replace"}]}, "e2e-case-classic")
    if preview is None:
        return False, result
    after = tree_snapshot(classic)
    canonical = sorted(("Interface/AddOns/" + p[len("interface/Addons/"):]) if p.startswith("interface/") else
                       ("WTF/" + p[len("Wtf/"):]) for p in fixture["classicFiles"])
    ok = {
        "discovered": found.get(classic, {}).get("valid") is True and found[classic]["variant"] == "classic",
        "added through the game folder": outcome == "resolve" and
                                         any(r["path"] == classic and r["valid"] for r in through_game["installations"]),
        "added itself": outcome_self == "resolve" and itself["selectedPath"] == classic,
        "scanned addon": [a["id"] for a in inventory["addons"]] == ["Atlas"] and
                         inventory["addons"][0]["activeToc"] is not None,
        "scanned profiles": [a["name"] for a in inventory["profiles"]["accounts"]] == ["ACCOUNTNAME1"] and
                            inventory["fileCount"] == 4 and inventory["warnings"] == [] and
                            all(c["path"].startswith("WTF/") for c in inventory["profiles"]["configurations"]) and
                            len(inventory["profiles"]["configurations"]) == 2,
        "archive paths canonical": listed == sorted(canonical, key=lambda p: p.encode()),
        "comparison canonical and identical": sorted(f["source"] for f in compared["files"]) == sorted(canonical) and
                                              all(f["status"] == "identical" and f["destination"] == f["source"]
                                                  for f in compared["files"]),
        "imported": result["written"] == 3,
        "written where the folders are": read_bytes(classic, "interface/Addons/Atlas/Atlas.lua") ==
                                         b"Atlas = { version = 2 }\n" and
                                         read_bytes(classic, "interface/Addons/Questie/Questie.toc") is not None and
                                         read_bytes(classic, "Wtf/Account/ACCOUNTNAME1/SavedVariables/Questie.lua")
                                         == b"QuestieDB = {}\n",
        "no second tree": sorted(os.listdir(classic)) == ["Wtf", "interface"] and
                          sorted(os.listdir(os.path.join(classic, "interface"))) == ["Addons"],
        "nothing else changed": {k: v for k, v in after.items() if k in before and "Atlas.lua" not in k} ==
                                {k: v for k, v in before.items() if "Atlas.lua" not in k},
    }
    shown = {k: v for k, v in ok.items() if not v}
    if shown:
        shown.update(listed=listed, canonical=canonical, files=compared["files"], addons=inventory["addons"])
    return all(ok.values()), shown or ok


def lettercase_one_folder_spelled_twice(driver):
    """A character mapped to …/silvermoon/Morwen beside an archive's …/Silvermoon/Aria, and the
    addon folders Foo and foo, imported into an empty installation: one realm folder, one addon
    folder, every file in it."""
    fixture = RUN["lettercase_fixture"]
    era = fixture["era"]
    outcome, value = call(driver, "add_installation", {"path": era})
    if outcome != "resolve":
        return False, ["add_installation", value]
    preview, result = lettercase_import(driver, fixture["spelledTwice"], era, {
        "mappings": [{"source": f"{LETTERCASE_ACCOUNT}/Stormrage/Morwen",
                      "destination": f"{LETTERCASE_ACCOUNT}/silvermoon/Morwen"}]}, "e2e-case-twice")
    if preview is None:
        return False, result
    with open(os.path.join(result["backup"], "journal.json"), encoding="utf-8") as f:
        journal = json.load(f)
    account = os.path.join(era, *LETTERCASE_ACCOUNT.split("/"))
    realm = os.listdir(account)
    ok = {
        "written": result["written"] == 5,
        "one realm folder": realm == ["silvermoon"] or realm == ["Silvermoon"],
        "its characters": sorted(os.listdir(os.path.join(account, realm[0]))) == ["Aria", "Morwen"],
        "files": read_bytes(account, f"{realm[0]}/Morwen/SavedVariables/Foo.lua") == b"FooPerChar = {}\n" and
                 read_bytes(account, f"{realm[0]}/Aria/AddOns.txt") == b"Aria\n",
        "one addon folder": sorted(os.listdir(os.path.join(era, "Interface", "AddOns"))) == ["Foo"] and
                            sorted(os.listdir(os.path.join(era, "Interface", "AddOns", "Foo"))) == ["Bar.lua", "Foo.toc"],
        "journal lists each folder once": len({d.upper() for d in journal["directories"]}) ==
                                          len(journal["directories"]) and
                                          f"{LETTERCASE_ACCOUNT}/{realm[0]}" in journal["directories"],
        "operation complete": journal["status"] == "complete",
    }
    return all(ok.values()), ({k: v for k, v in ok.items() if not v} and dict(ok, journal=journal, realm=realm)) or ok


def lettercase_restore_leaves_no_folder(driver):
    """An import that makes four addons and a second account, then a restore of its backup: the
    installation is as before, folders included, and the next scan shows no such addon; a
    restore of the restore's backup makes them all again."""
    fixture = RUN["lettercase_fixture"]
    era = fixture["era"]
    before = tree_snapshot(era)
    addons_before = lettercase_addons(driver, era, "e2e-case-scan-1")
    preview, imported = lettercase_import(driver, fixture["newFolders"], era, {}, "e2e-case-folders")
    if preview is None:
        return False, imported
    after_import = tree_snapshot(era)
    with open(os.path.join(imported["backup"], "journal.json"), encoding="utf-8") as f:
        made = json.load(f)["directories"]
    restored, failed = lettercase_restore(driver, imported["operationId"], "e2e-case-restore")
    if failed:
        return False, failed
    after_restore = tree_snapshot(era)
    addons = lettercase_addons(driver, era, "e2e-case-scan-2")
    _, failed = lettercase_restore(driver, restored["operationId"], "e2e-case-restore-2")
    if failed:
        return False, ["of the restore"] + failed
    after_second = tree_snapshot(era)
    ok = {
        # Interface/AddOns/<addon> and its Libs for four addons; SECOND, its SavedVariables, the
        # realm, the character and the character's SavedVariables.
        "thirteen folders made": len(made) == 13,
        "as before the import, folders included": after_restore == before,
        "no addon left": addons == addons_before and "Alpha" not in addons,
        "the restore's backup makes them again": after_second == after_import,
    }
    shown = {k: v for k, v in ok.items() if not v}
    if shown:
        shown.update(made=made, left=sorted(set(after_restore) - set(before)), addons=addons,
                     addons_before=addons_before)
    return all(ok.values()), shown or ok


LETTERCASE_CASES = [
    dict(name="an import writes Weiß beside Weiss and Işık into IŞIK", check=lettercase_names_as_the_game_sees_them),
    dict(name="an edition spelled interface/Addons and Wtf is found, read, exported, compared and written",
         check=lettercase_edition_spelled_otherwise),
    dict(name="a new folder spelled in two cases is made once and holds every file",
         check=lettercase_one_folder_spelled_twice),
    dict(name="a restore takes away the folders the import made and its own backup brings them back",
         check=lettercase_restore_leaves_no_folder),
]
