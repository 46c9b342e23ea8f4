# The program's main road through the real window, on two installations in a fake Wine prefix:
# an export of the retail game, its analysis against the classic era game with a character
# mapping and per-file choices, the import, and then every file compared with the archive and
# with the tree before; then an import that the program does not live through, and its recovery
# after a restart on the same data directory. Runs in run_e2e.py's namespace (suites/README.md).

ROUNDTRIP = {}

# The character of the archive that the import moves, and where it lands.
ROUNDTRIP_HERO = "WTF/Account/PLAYER/Silvermoon/Hero"
ROUNDTRIP_ALT = "WTF/Account/PLAYER/Stormrage/Alt"
# The choices the import is analysed with, by archive path.
ROUNDTRIP_CHOICES = {
    "WTF/Config.wtf": "replace",
    "WTF/Account/PLAYER/SavedVariables/Quartz.lua": "replace",
    ROUNDTRIP_HERO + "/SavedVariables/Quartz.lua": "replace",
    "Interface/AddOns/Quartz/media/bar005.tga": "skip",
    "Interface/AddOns/Atlas/Atlas.toc": "keep",
}


def roundtrip_bytes(seed, size):
    """Bytes that compress poorly, the same for the same seed."""
    out = bytearray()
    state = seed * 2654435761 % (1 << 32) or 1
    while len(out) < size:
        state = (state * 1103515245 + 12345) % (1 << 31)
        out += state.to_bytes(4, "little")
    return bytes(out[:size])


def roundtrip_trees(home):
    """A retail and a classic era game in a Wine prefix's program folder. The retail one has
    addons (a family with its options, one with media), its configuration, an account with two
    realms and three characters, one of them with a name outside ASCII. The classic era one holds
    some of the same files (equal or changed), the folder the character is mapped to, and an
    account of its own. Answers the prefix, both roots and the files written, by root."""
    prefix = wine_prefix(os.path.join(home, "wine prefix"))
    games = os.path.join(prefix, "drive_c/Program Files (x86)/World of Warcraft")
    retail = make_installation(os.path.join(games, "_retail_"))
    era = make_installation(os.path.join(games, "_classic_era_"))
    account = "WTF/Account/PLAYER"
    retail_files = {
        "Interface/AddOns/Atlas/Atlas.toc":
            b"## Interface: 110002\n## Title: Atlas Maps\n## Version: 3.2.1\n## SavedVariables: AtlasDB\nAtlas.lua\n",
        "Interface/AddOns/Atlas/Atlas.lua": b"local maps = {}\n" * 400,
        "Interface/AddOns/Atlas/Locales/frFR.lua": "-- Cartes, donjons et rencontres\n".encode(),
        "Interface/AddOns/Atlas/Images/Dungeon.blp": roundtrip_bytes(1, 90_000),
        "Interface/AddOns/Atlas_Options/Atlas_Options.toc":
            b"## Interface: 110002\n## Title: Atlas Options\n## Dependencies: Atlas\n"
            b"## SavedVariablesPerCharacter: AtlasOptionsDB\n",
        "Interface/AddOns/Quartz/Quartz.toc":
            b"## Interface: 110002\n## Title: Quartz\n## SavedVariables: QuartzDB\nQuartz.lua\n",
        "Interface/AddOns/Quartz/Quartz.lua": b"QuartzCore = QuartzCore or {}\n" * 200,
        "WTF/Config.wtf": b'SET locale "enUS"\r\nSET gxWindow "1"\r\nSET realmName "Silvermoon"\r\n',
        account + "/SavedVariables/Atlas.lua": b"AtlasDB = {\n  [\"profileKeys\"] = {},\n}\n",
        account + "/SavedVariables/Quartz.lua": b"QuartzDB = {\n  [\"scale\"] = 1.1,\n}\n",
        account + "/SavedVariables/Blizzard_Console.lua": b"Blizzard_Console_SavedVars = {}\n",
        account + "/macros-cache.txt": b"VER 3 0000000000000001 \"Mount\" \"INV_MISC_QUESTIONMARK\"\n/cast Mount\nEND\n",
        account + "/bindings-cache.wtf": b"BINDINGMODE 0\r\nbind SHIFT-T TOGGLEQUESTLOG\r\n",
        ROUNDTRIP_HERO + "/SavedVariables/Atlas_Options.lua": b"AtlasOptionsDB = {\n  [\"zoom\"] = 2,\n}\n",
        ROUNDTRIP_HERO + "/SavedVariables/Quartz.lua": b"QuartzPerChar = {\n  [\"bar\"] = \"top\",\n}\n",
        ROUNDTRIP_HERO + "/layout-local.txt": b"1 0 0 0\n",
        ROUNDTRIP_HERO + "/AddOns.txt": b"Atlas: enabled\r\nQuartz: enabled\r\n",
        ROUNDTRIP_HERO + "/chat-cache.txt": roundtrip_bytes(2, 20_000),
        account + "/Silvermoon/Mage/SavedVariables/Atlas_Options.lua": b"AtlasOptionsDB = {}\n",
        account + "/Argent Dawn/Zo\u00eb/SavedVariables/Quartz.lua": b"QuartzPerChar = {}\n",
    }
    for i in range(40):
        retail_files[f"Interface/AddOns/Quartz/media/bar{i:03}.tga"] = roundtrip_bytes(10 + i, 200 + 37 * i)
    era_files = {
        # Equal to the archive's: nothing to do.
        "Interface/AddOns/Atlas/Atlas.lua": retail_files["Interface/AddOns/Atlas/Atlas.lua"],
        account + "/SavedVariables/Blizzard_Console.lua": retail_files[account + "/SavedVariables/Blizzard_Console.lua"],
        # Changed: kept unless a choice replaces them.
        "Interface/AddOns/Atlas/Atlas.toc": b"## Interface: 11503\n## Title: Atlas Maps\n## Version: 1.9\nAtlas.lua\n",
        "WTF/Config.wtf": b'SET locale "enUS"\r\nSET realmName "Old Realm"\r\n',
        account + "/SavedVariables/Atlas.lua": b"AtlasDB = {\n  [\"era\"] = true,\n}\n",
        account + "/SavedVariables/Quartz.lua": b"QuartzDB = {\n  [\"scale\"] = 0.9,\n}\n",
        # Where the mapping puts the character: one file there already.
        ROUNDTRIP_ALT + "/SavedVariables/Quartz.lua": b"QuartzPerChar = {\n  [\"bar\"] = \"bottom\",\n}\n",
        ROUNDTRIP_ALT + "/layout-local.txt": b"0 0 0 0\n",
        # Of the destination only.
        "WTF/Account/OTHER/SavedVariables/Keep.lua": b"Keep = true\n",
        "WTF/Account/OTHER/Stormrage/Priest/SavedVariables/Quartz.lua": b"QuartzPerChar = {}\n",
        "Interface/AddOns/EraOnly/EraOnly.toc": b"## Interface: 11503\n## Title: Era Only\n",
    }
    for root, files in [(retail, retail_files), (era, era_files)]:
        for path, content in files.items():
            write_bytes(os.path.join(root, *path.split("/")), content)
    return prefix, dict(retail=retail, era=era, retail_files=retail_files, era_files=era_files)


def roundtrip_fixture(home):
    prefix, trees = roundtrip_trees(home)
    out = os.path.join(home, "exports")
    os.makedirs(out)
    ROUNDTRIP.update(trees, out=out, home=home)
    env = {"WINEPREFIX": prefix, "VARNWICK_AUTOMATION_PROC_ROOT": quiet_proc(home)}
    return env, dict(retail=trees["retail"], era=trees["era"], out=out)


def roundtrip_archive_contents(archive):
    """Every entry of the archive by path, decoded by the zstd command (nothing of the program)."""
    with open(archive, "rb") as f:
        data = f.read()
    length = int.from_bytes(data[8:16], "little")
    manifest = json.loads(data[48:48 + length].decode("utf-8"))
    body = data[48 + length:]
    contents = {}
    for entry in manifest["entries"]:
        frame = body[entry["offset"]:entry["offset"] + entry["compressedSize"]]
        contents[entry["path"]] = subprocess.run(["zstd", "-d", "-q", "-c"], input=frame, stdout=subprocess.PIPE,
                                                 check=True).stdout
    return contents


def roundtrip_files(root):
    """Every file below root by its path with "/": its bytes and its modification time."""
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            full = os.path.join(folder, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, root).replace(os.sep, "/")] = (f.read(), os.lstat(full).st_mtime_ns)
    return out


def roundtrip_export(driver, root, destination, selection):
    """prepare_export and run_export of the game `root` into `destination`; answers the run's reply."""
    outcome, preview = call(driver, "prepare_export", {"request": {
        "path": root, "destination": destination, "selection": selection,
        "operationId": "e2e-roundtrip-prepare"}})
    if outcome != "resolve":
        raise RuntimeError(f"prepare_export refused: {preview}")
    outcome, result = call(driver, "run_export", {"request": {
        "planId": preview["planId"], "operationId": "e2e-roundtrip-export", "privacyAcknowledged": True,
        "wowRunningAcknowledged": False}})
    if outcome != "resolve":
        raise RuntimeError(f"run_export refused: {result}")
    return result


def roundtrip_set_up(driver):
    for root in [ROUNDTRIP["retail"], ROUNDTRIP["era"]]:
        invoke(driver, "add_installation", {"path": root})
    invoke(driver, "set_technical_log_level", {"level": "detailed"})
    ROUNDTRIP["data_dir"] = invoke(driver, "load_preferences", {})["dataDirectory"]
    listed = invoke(driver, "list_installations", {"discover": False})["installations"]
    variants = sorted(r["variant"] for r in listed)
    return variants == ["classic_era", "retail"], listed


def roundtrip_expected_writes(archived, current_files, choices, moves):
    """The destination paths (with their archive paths) that an import must write, worked out
    from the archive's contents and the destination's files: a new file, or a changed one that a
    choice replaces; never a skipped one, an equal one or one kept. `moves` maps a profile folder
    of the archive to its destination."""
    out = {}
    for source in archived:
        destination = source
        for folder, target in moves.items():
            if source.startswith(folder + "/"):
                destination = target + source[len(folder):]
        choice = choices.get(source)
        if choice == "skip":
            continue
        current = current_files.get(destination)
        if current is None or (current != archived[source] and choice == "replace"):
            out[destination] = source
    return out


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


# An addon of many small files, a third of which the classic era game holds in an older form:
# its import takes long enough in its apply phase for the program to be ended in the middle.
ROUNDTRIP_HEAVY_FILES = 900
# The program is ended once this many files are applied: some replaced and some new, with most
# of the apply phase still ahead, however fast the disk.
ROUNDTRIP_KILLED_AFTER = 50


def roundtrip_heavy_addon(retail, era):
    """Adds the addon to the retail game and its older third to the classic era game; answers
    the archive paths of the older files."""
    older = []
    for i in range(ROUNDTRIP_HEAVY_FILES):
        path = f"Interface/AddOns/Heavy/sounds/{i // 100:02}/voice{i:04}.ogg"
        content = roundtrip_bytes(1000 + i, 64 + i % 300)
        write_bytes(os.path.join(retail, *path.split("/")), content)
        if i % 3 == 0:
            write_bytes(os.path.join(era, *path.split("/")), content[::-1] + b"old")
            older.append(path)
    write_bytes(os.path.join(retail, "Interface/AddOns/Heavy/Heavy.toc"),
                b"## Interface: 110002\n## Title: Heavy Voices\n")
    return older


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
