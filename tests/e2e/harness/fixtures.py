"""The files that suites start from: installations, Wine prefixes, proc file systems, interrupted
imports and archives of the golden writer, with the readers that check files afterwards."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from harness.program import DATA_DIR_NAME, RUN


def make_installation(root):
    """A folder with the installation layout."""
    for sub in ("Interface/AddOns", "WTF"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    return root


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def wine_prefix(path):
    """A Wine prefix with its program folders, drive links and a system.reg without values."""
    for sub in ("drive_c/Program Files", "drive_c/Program Files (x86)", "drive_c/users/Public", "dosdevices"):
        os.makedirs(os.path.join(path, sub), exist_ok=True)
    os.symlink("../drive_c", os.path.join(path, "dosdevices", "c:"))
    write(os.path.join(path, "system.reg"), "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n")
    return path


def quiet_proc(home):
    """A proc file system in which only a shell runs: no game client, and the answer is sure."""
    proc = os.path.join(home, "proc")
    write(os.path.join(proc, "1", "cmdline"), "/bin/sh\0")
    write(os.path.join(proc, "1", "environ"), "HOME=/\0")
    write(os.path.join(proc, "1", "maps"), "")
    return proc


def game_client(proc, root):
    """Process 4242 of the proc file system `proc`: a Wine game client of the installation
    `root`, which it has mapped. Answers its folder."""
    client = os.path.join(proc, "4242")
    write(os.path.join(client, "cmdline"), "C:\\Games\\World of Warcraft\\_retail_\\Wow.exe\0")
    write(os.path.join(client, "environ"), "WINEDEBUG=-all\0")
    write(os.path.join(client, "maps"), "7f0000000000-7f0000001000 r--p 00000000 08:01 1" + " " * 26 +
          os.path.join(root, "Wow.exe") + "\n")
    return client


# The views suite's installations: a retail and a classic era game in a Wine prefix, with an
# addon family, a dependency, several accounts and characters.
ERA_MEDIA_FOLDERS, ERA_MEDIA_FILES = 60, 1000


def views_fixture(home, media=True):
    prefix = wine_prefix(os.path.join(home, "wine prefix"))
    games = os.path.join(prefix, "drive_c/Program Files (x86)/World of Warcraft")
    retail = make_installation(os.path.join(games, "_retail_"))
    era = make_installation(os.path.join(games, "_classic_era_"))
    for root, interface in [(retail, "110002"), (era, "11503")]:
        addons = os.path.join(root, "Interface/AddOns")
        write(os.path.join(addons, "Atlas/Atlas.toc"),
              f"## Interface: {interface}\n## Title: Atlas Maps\n## Title-frFR: Cartes Atlas\n## Author: Mira\n"
              "## Version: 3.2.1\n## SavedVariables: AtlasDB\nAtlas.lua\n")
        write(os.path.join(addons, "Atlas/Atlas.lua"), "-- maps\n")
        write(os.path.join(addons, "Atlas_Options/Atlas_Options.toc"),
              f"## Interface: {interface}\n## Title: Atlas Options\n## Dependencies: Atlas\n## Version: 3.2.1\n"
              "## SavedVariablesPerCharacter: AtlasOptionsDB\n")
        write(os.path.join(addons, "Quartz/Quartz.toc"),
              f"## Interface: {interface}\n## Title: Quartz Cast Bars\n## Author: Nyx\n## Version: 2.0\n")
        for i in range(400):
            write(os.path.join(addons, f"Quartz/media/bar{i:03}.tga"), "x" * (i % 50))
        wtf = os.path.join(root, "WTF")
        write(os.path.join(wtf, "Config.wtf"), 'SET locale "enUS"\n')
        for account, realms in [("ALICE", {"Silvermoon": ["Hero", "Mage"], "Argent Dawn": []}),
                                ("BOB", {"Draenor": ["Tank"]})]:
            write(os.path.join(wtf, f"Account/{account}/SavedVariables/Atlas.lua"), "AtlasDB = {}\n")
            for realm, characters in realms.items():
                os.makedirs(os.path.join(wtf, f"Account/{account}/{realm}"), exist_ok=True)
                for character in characters:
                    write(os.path.join(wtf, f"Account/{account}/{realm}/{character}/SavedVariables/"
                                            "Atlas_Options.lua"), "AtlasOptionsDB = {}\n")
    # The classic era game holds a large media addon, so that its scan lasts long enough for the
    # progress banner to be read and the scan to be cancelled from it (unless `media` is false).
    if not media:
        return {"WINEPREFIX": prefix}, dict(retail=retail, era=era)
    write(os.path.join(era, "Interface/AddOns/Soundboard/Soundboard.toc"),
          "## Interface: 11503\n## Title: Soundboard\n## Version: 9\n")
    for folder in range(ERA_MEDIA_FOLDERS):
        sounds = os.path.join(era, f"Interface/AddOns/Soundboard/sounds/{folder:03}")
        os.makedirs(sounds)
        for i in range(ERA_MEDIA_FILES):
            with open(os.path.join(sounds, f"s{i:04}.ogg"), "wb") as f:
                f.write(b"o")
    return {"WINEPREFIX": prefix}, dict(retail=retail, era=era)


def recovery_fixture(home):
    """An import that a crash stopped in its commit phase: its journal says "committing",
    WTF/Config.wtf already holds the new content (its original is the backup copy 0.backup),
    and a new file stands in two folders the import created."""
    root = make_installation(os.path.join(home, "games/World of Warcraft/_retail_"))
    old, new, added = b"SET uiScale 1\n", b"SET uiScale 0.8\n", b"NewDB = {}\n"
    config = os.path.join(root, "WTF/Config.wtf")
    write_bytes(config, new)
    added_path = os.path.join(root, "WTF/Account/NEW/SavedVariables/New.lua")
    write_bytes(added_path, added)
    operation_id = "1700000000000-4242-0"
    folder = os.path.join(home, DATA_DIR_NAME, "import-operations", operation_id)
    backup = os.path.join(folder, "0.backup")
    write_bytes(backup, old)
    journal = {
        "version": 1, "id": operation_id, "createdMs": 1700000000000, "root": root, "archiveHash": "a" * 64,
        "status": "committing",
        "records": [
            {"path": "WTF/Config.wtf", "before": b3sum(backup), "after": b3sum(config), "size": len(new),
             "originalSize": len(old)},
            {"path": "WTF/Account/NEW/SavedVariables/New.lua", "before": None, "after": b3sum(added_path),
             "size": len(added), "originalSize": None},
        ],
        "directories": ["WTF/Account/NEW", "WTF/Account/NEW/SavedVariables"],
        "kind": "import", "backupDeleted": False, "backupPurged": False, "recoveredMs": None,
    }
    write(os.path.join(folder, "journal.json"), json.dumps(journal, separators=(",", ":")))
    fixture = dict(root=root, id=operation_id, old=old.decode(), files=[r["path"] for r in journal["records"]])
    RECOVERY["fixture"] = fixture
    return {}, fixture


RECOVERY = {"fixture": None}


GOLDEN_CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "golden",
                            "check_written_archive.py")


def manifest_paths(archive):
    with open(archive, "rb") as f:
        data = f.read()
    length = int.from_bytes(data[8:16], "little")
    return [e["path"] for e in json.loads(data[48:48 + length].decode("utf-8"))["entries"]]


def golden_writer():
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "golden", "make_golden_archives.py")
    spec = importlib.util.spec_from_file_location("make_golden_archives", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_bytes(root, relative):
    """The bytes of the file at the "/"-separated path `relative` below `root`; None when no file
    is there."""
    path = os.path.join(root, *relative.split("/"))
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def b3sum(path):
    out = subprocess.run(["b3sum", "--no-names", path], stdout=subprocess.PIPE, check=True).stdout
    return out.decode("ascii").strip()


def tree_state(root):
    """Every entry below root with its kind, size, time and bytes' digest: what a read-only
    comparison must leave as it found it."""
    state = {}
    for folder, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            st = os.lstat(path)
            digest = b3sum(path) if os.path.isfile(path) and not os.path.islink(path) else None
            state[path] = [st.st_mode, st.st_size, st.st_mtime_ns, digest]
    return state


# The comparison's fixture: two installations with added, removed, changed and identical files
# and addons, and archives of them written by the independent golden-archive writer.
COMPARE_SOURCE_FILES = {
    "Interface/AddOns/Shared/Shared.toc": b"## Interface: 110002\n## Title: Shared\n## Version: 2.0\n",
    "Interface/AddOns/Shared/core.lua": b"-- core\n",
    "Interface/AddOns/NewAddon/NewAddon.toc": b"## Interface: 110002\n## Version: 1.0\n",
    "Interface/AddOns/Same/Same.toc": b"## Interface: 110002\n## Version: 5\n",
    "WTF/Config.wtf": b'SET locale "enUS"\r\n',
    "WTF/Account/PLAYER/SavedVariables/Shared.lua": b"SharedDB = {}\n",
    "WTF/Account/PLAYER/Realm/Hero/SavedVariables/Shared.lua": b"SharedPC = { x = 1 }\n",
}

COMPARE_DESTINATION_FILES = {
    "Interface/AddOns/Shared/Shared.toc": b"## Interface: 110002\n## Title: Shared\n## Version: 1.0\n",
    "Interface/AddOns/Shared/core.lua": b"-- core\n",
    "Interface/AddOns/OldAddon/OldAddon.toc": b"## Interface: 110002\n## Version: 0.9\n",
    "Interface/AddOns/Same/Same.toc": b"## Interface: 110002\n## Version: 5\n",
    "WTF/Config.wtf": b'SET locale "deDE"\r\n',
    # The account folder in other letter case: the same folder to the game.
    "WTF/Account/player/SavedVariables/Shared.lua": b"SharedDB = {}\n",
    "WTF/Account/player/Realm/Hero/macros-cache.txt": b"MACRO 1\n",
}

# The report's file rows in report order (by upper-case path): source path, destination path,
# status. Hashes come from b3sum over the fixture.
COMPARE_LOCAL_ROWS = [
    ("Interface/AddOns/NewAddon/NewAddon.toc", None, "source_only"),
    (None, "Interface/AddOns/OldAddon/OldAddon.toc", "destination_only"),
    ("Interface/AddOns/Same/Same.toc", "Interface/AddOns/Same/Same.toc", "identical"),
    ("Interface/AddOns/Shared/core.lua", "Interface/AddOns/Shared/core.lua", "identical"),
    ("Interface/AddOns/Shared/Shared.toc", "Interface/AddOns/Shared/Shared.toc", "changed"),
    (None, "WTF/Account/player/Realm/Hero/macros-cache.txt", "destination_only"),
    ("WTF/Account/PLAYER/Realm/Hero/SavedVariables/Shared.lua", None, "source_only"),
    ("WTF/Account/PLAYER/SavedVariables/Shared.lua", "WTF/Account/player/SavedVariables/Shared.lua", "identical"),
    ("WTF/Config.wtf", "WTF/Config.wtf", "changed"),
]


def addon_row(name, source_version, destination_version, status):
    differs = source_version is not None and destination_version is not None and source_version != destination_version
    return {"name": name, "sourceVersion": source_version, "destinationVersion": destination_version,
            "status": status, "versionDiffers": differs}


COMPARE_LOCAL_ADDONS = [
    addon_row("NewAddon", "1.0", None, "source_only"),
    addon_row("OldAddon", None, "0.9", "destination_only"),
    addon_row("Same", "5", "5", "identical"),
    addon_row("Shared", "2.0", "1.0", "changed"),
]


def archived_addon(addon_id, version):
    return {"id": addon_id, "activeToc": 0, "tocs": [{"file": addon_id + ".toc", "version": version}]}


def compare_fixture(home):
    src = make_installation(os.path.join(home, "games/World of Warcraft/_retail_"))
    dst = make_installation(os.path.join(home, "games/World of Warcraft/_classic_"))
    for root, files in ((src, COMPARE_SOURCE_FILES), (dst, COMPARE_DESTINATION_FILES)):
        for rel, data in files.items():
            write_bytes(os.path.join(root, rel), data)
    # A tree holding a link, and a larger one for cancelling while files are hashed.
    broken = make_installation(os.path.join(home, "games/broken/_retail_"))
    os.symlink(os.path.join(src, "WTF/Config.wtf"), os.path.join(broken, "WTF/Config.wtf"))
    big = make_installation(os.path.join(home, "games/big/_retail_"))
    chunk = os.urandom(1 << 20)
    for i in range(96):
        write_bytes(os.path.join(big, f"WTF/Account/BIG/SavedVariables/File{i:02}.lua"), chunk[i:] + chunk[:i])

    def row(source, destination, status, source_root=src):
        return {"source": source, "destination": destination,
                "sourceHash": b3sum(os.path.join(source_root, source)) if source else None,
                "destinationHash": b3sum(os.path.join(dst, destination)) if destination else None,
                "status": status, "configuration": (source or destination).startswith("WTF/")}

    local = {"files": [row(*r) for r in COMPARE_LOCAL_ROWS], "addons": COMPARE_LOCAL_ADDONS, "archiveMode": None}
    itself = {"files": [row(d, d, "identical", source_root=dst) for _, d, _ in COMPARE_LOCAL_ROWS if d],
              "addons": [addon_row("OldAddon", "0.9", "0.9", "identical"), addon_row("Same", "5", "5", "identical"),
                         addon_row("Shared", "1.0", "1.0", "identical")],
              "archiveMode": None}

    golden = golden_writer()
    archives = os.path.join(home, "archives")
    scratch = os.path.join(home, "scratch")
    os.makedirs(scratch)
    source = {"label": "_retail_", "variant": "retail", "gameVersion": None}
    listed = [archived_addon("Shared", "2.0"), archived_addon("NewAddon", "1.0"), archived_addon("Same", "5"),
              archived_addon("Ghost", "3")]
    full = golden.Build(src, [(p, None, 0) for p in COMPARE_SOURCE_FILES], mode="full", source=source,
                        inventory={"addons": listed, "complete": True})
    write_bytes(os.path.join(archives, "full.varnwick"), full.archive(scratch))
    # The archive lists Ghost without holding any of its files.
    archive_full = dict(local, archiveMode="full",
                        addons=[addon_row("Ghost", "3", None, "source_only")] + COMPARE_LOCAL_ADDONS)
    inventory = golden.Build(src, [], mode="inventory", source=source,
                             inventory={"addons": [archived_addon("Shared", "2.0"), archived_addon("Same", "5")]})
    write_bytes(os.path.join(archives, "inventory.varnwick"), inventory.archive(scratch))
    archive_inventory = {
        "files": [row(None, d, "destination_only") for _, d, _ in COMPARE_LOCAL_ROWS if d],
        "addons": [addon_row("OldAddon", None, "0.9", "destination_only"), addon_row("Same", "5", "5", "unverified"),
                   addon_row("Shared", "2.0", "1.0", "unverified")],
        "archiveMode": "inventory"}

    # The reader's own mutants, with the answers the golden writer expects of a reader.
    mutants_dir = os.path.join(home, "golden")
    golden.write_all(mutants_dir)
    with open(os.path.join(mutants_dir, "index.json"), encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    mutants = [{"name": c["name"], "path": os.path.join(mutants_dir, c["archive"]), "expect": c["expect"]}
               for c in cases if c["expect"] != "ok"]

    os.mkfifo(os.path.join(archives, "pipe.varnwick"))
    os.mkdir(os.path.join(archives, "folder.varnwick"))
    os.symlink(os.path.join(archives, "full.varnwick"), os.path.join(archives, "link.varnwick"))
    fixture = dict(src=src, dst=dst, broken=broken, big=big, archives=archives, local=local, itself=itself,
                   archiveFull=archive_full, archiveInventory=archive_inventory, mutants=mutants)
    RUN["compare_trees"] = {root: tree_state(root) for root in (src, dst)}
    return {}, fixture


def trees_unchanged(_driver):
    changed = [root for root, state in RUN["compare_trees"].items() if tree_state(root) != state]
    return not changed, changed


GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "golden")


def import_fixture(home):
    """Two installations in a fake Wine prefix, retail and classic era, with realistic addon and
    WTF trees; an archive of the retail one made by the independent archive writer of the golden
    tests, with the damaged archives of the reader's mutant set beside it; and a proc file system
    in which a game client of the retail installation runs (not of the destination)."""
    sys.path.insert(0, GOLDEN)
    import make_golden_archives as golden

    prefix = wine_prefix(os.path.join(home, "wine prefix"))
    game = os.path.join(prefix, "drive_c/Program Files (x86)/World of Warcraft")
    retail = make_installation(os.path.join(game, "_retail_"))
    era = make_installation(os.path.join(game, "_classic_era_"))
    char_sv = "WTF/Account/PLAYER/Silvermoon/Hero/SavedVariables"
    files = [
        ("WTF/Config.wtf", b'SET locale "enUS"\r\nSET gxWindow "1"\r\nSET realmName "Silvermoon"\r\n'),
        ("WTF/Account/PLAYER/SavedVariables/MyAddon.lua", b"MyAddonDB = {\n  [\"profiles\"] = {},\n}\n"),
        ("WTF/Account/PLAYER/SavedVariables/Blizzard_Console.lua", b"Blizzard_Console_SavedVars = {}\n"),
        ("WTF/Account/PLAYER/macros-cache.txt", b"VER 3 0000000000000001 \"Mount\" \"INV_MISC_QUESTIONMARK\"\n"),
        ("WTF/Account/PLAYER/Silvermoon/Hero/layout-local.txt", b"1 0 0 0\n"),
        (char_sv + "/MyAddon.lua", b"MyAddonPerChar = {\n  [\"x\"] = 1,\n}\n" + golden.pseudo_random(40_000, 7)),
        ("Interface/AddOns/MyAddon/MyAddon.toc",
         b"## Interface: 110002\n## Title: My Addon\n## SavedVariables: MyAddonDB\nMyAddon.lua\n"),
        ("Interface/AddOns/MyAddon/MyAddon.lua", b"local addon = {}\n" + golden.repetitive(200_000)),
        ("Interface/AddOns/MyAddon/Locales/deDE.lua", "-- Übersetzung\n".encode()),
    ]
    for path, content in files:
        full = os.path.join(retail, *path.split("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)
    # The destination: one file as in the archive, one changed, an account of its own.
    era_files = {
        "WTF/Account/PLAYER/SavedVariables/Blizzard_Console.lua": b"Blizzard_Console_SavedVars = {}\n",
        "WTF/Config.wtf": b'SET locale "enUS"\r\nSET realmName "Old Realm"\r\n',
        "WTF/Account/OTHER/SavedVariables/Keep.lua": b"Keep = true\n",
    }
    for path, content in era_files.items():
        write(os.path.join(era, *path.split("/")), content.decode())
    scratch = tempfile.mkdtemp(prefix="e2e-archive-", dir=home)
    build = golden.Build(retail, [(p, c, 0) for p, c in files],
                         source={"label": "_retail_", "variant": "retail", "gameVersion": "11.0.2.56421"})
    archives = os.path.join(home, "archives")
    os.makedirs(archives)
    archive = os.path.join(archives, "retail.varnwick")
    with open(archive, "wb") as f:
        f.write(build.archive(scratch))
    shutil.rmtree(scratch)
    inventory = golden.Build(retail, [], mode="inventory")
    scratch = tempfile.mkdtemp(prefix="e2e-archive-", dir=home)
    with open(os.path.join(archives, "inventory.varnwick"), "wb") as f:
        f.write(inventory.archive(scratch))
    shutil.rmtree(scratch)
    mutants_dir = os.path.join(home, "golden")
    golden.write_all(mutants_dir)
    with open(os.path.join(mutants_dir, "index.json"), encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    mutants = [dict(name=c["name"], archive=os.path.join(mutants_dir, c["archive"]), expect=c["expect"])
               for c in cases if c["expect"] != "ok"]

    proc = os.path.join(home, "proc")
    client = os.path.join(proc, "4242")
    os.makedirs(client)
    write(os.path.join(client, "cmdline"), "C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Wow.exe\0")
    write(os.path.join(client, "environ"), "WINEDEBUG=-all\0")
    write(os.path.join(client, "maps"), "7f0000000000-7f0000001000 r--p 00000000 08:01 1" + " " * 26 +
          os.path.join(retail, "Wow.exe") + "\n")
    shell = os.path.join(proc, "100")
    os.makedirs(shell)
    write(os.path.join(shell, "cmdline"), "/bin/sh\0")
    write(os.path.join(shell, "environ"), "\0")
    write(os.path.join(shell, "maps"), "")
    fixture = dict(retail=retail, era=era, archive=archive, inventory=os.path.join(archives, "inventory.varnwick"),
                   mutants=mutants, charSv=char_sv, files={p: golden.b3sum_hex(c, home) for p, c in files},
                   configSize=len(era_files["WTF/Config.wtf"]))
    RUN["import_fixture"] = fixture
    return {"VARNWICK_AUTOMATION_PROC_ROOT": proc}, fixture


def tree_snapshot(root):
    """Every entry below `root` with its kind and, for a file, its bytes."""
    out = {}
    for folder, dirs, names in os.walk(root):
        for name in dirs + names:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                out[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                out[rel] = ("dir", None)
            else:
                with open(full, "rb") as f:
                    out[rel] = ("file", f.read())
    return out


# The character of the archive that the import moves, and where it lands.
ROUNDTRIP_HERO = "WTF/Account/PLAYER/Silvermoon/Hero"
ROUNDTRIP_ALT = "WTF/Account/PLAYER/Stormrage/Alt"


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


# An addon of many small files, a third of which the classic era game holds in an older form:
# its import takes long enough in its apply phase for the program to be ended in the middle, and
# its staging long enough for the banner's cancel to reach it on a loaded machine.
ROUNDTRIP_HEAVY_FILES = 10000
# The program is ended once this many files are reported in the apply phase: some replaced and
# some new, with most of the apply phase still ahead, however fast the disk. A large import
# reports its files a chunk of 128 ahead of writing them beside their targets, so by 300 the
# first two chunks have been written.
ROUNDTRIP_KILLED_AFTER = 300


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


# Addons as players have them: a German title of 40 letters, long folder ids made of several
# words, versions with build tags; each answers its folder id, title and version.
LONG_NAME_ADDONS = [
    ("Schlachtzugsanzeige", "Äußerst_Ausführliche_Schlachtzugsanzeige", "11.0.2-20240917-release"),
    ("Details_Streamer", "Details_Streamer", "v2024.09.17.13000-alpha3"),
    ("ElvUI_Libraries", "ElvUI_Libraries", "13.74"),
    ("DBM-Raids-TheWarWithin-NerubarPalace", "DBM-Raids-TheWarWithin-NerubarPalace", "11.0.21-r4"),
    ("Broker_CurrencyTrackerExtended_Configuration", "Broker_CurrencyTrackerExtended_Configuration",
     "v3.1.0-release-2024"),
]


def long_name_addons(root, interface="110002", version_suffix=""):
    """Writes the long-named addons into the installation `root`, each with a file in a folder of
    a long name; answers their folder ids."""
    addons = os.path.join(root, "Interface/AddOns")
    for folder, title, version in LONG_NAME_ADDONS:
        write(os.path.join(addons, folder, f"{folder}.toc"),
              f"## Interface: {interface}\n## Title: {title}\n## Title-deDE: {title}\n## Author: Ærendil Weißdorn\n"
              f"## Version: {version}{version_suffix}\n{folder}.lua\n")
        write(os.path.join(addons, folder, f"{folder}.lua"), "-- " + folder + "\n" * (len(folder) * 37))
        write(os.path.join(addons, folder, "Localization/Übersetzungen_für_alle_Sprachen/deDE_Schlachtzüge.lua"),
              f"-- {title}\n{version_suffix}\n")
    return [folder for folder, _, _ in LONG_NAME_ADDONS]
