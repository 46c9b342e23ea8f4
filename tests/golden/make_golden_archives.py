#!/usr/bin/env python3
"""Writes .varnwick archives from small fixture trees, and damaged copies of them, together
with what a reader must answer for each.

It is a second, independent writer of the format: frames come from the zstd command, digests
from b3sum, the manifest text from Python's json module. Nothing here shares code with the
program, so a fault in the program's reader, writer or encoder shows up as a disagreement.

    make_golden_archives.py OUT          trees/, archives/ and index.json under OUT
    make_golden_archives.py --corpus DIR a few small archives as fuzzing seeds

index.json lists one case per archive: its file, the fixture tree its entries come from, and
either "ok" with the manifest's digest (and, for archives built straight from a tree, what a
writer needs besides the tree to produce the same manifest) or the error expected.
"""

import argparse
import functools
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

ZSTD = ["zstd", "-3", "--single-thread", "--no-check", "--zstd=wlog=23", "-c"]
MAGIC = b"VARNWK01"
MAX_MANIFEST = 32 * 1024 * 1024
ZSTD_SKIPPABLE_MAGIC = bytes([0x50, 0x2A, 0x4D, 0x18])

INVALID = {"code": "INVALID_ARCHIVE", "messageKey": "export.invalidArchive", "context": None}
FORMAT_VERSION = {"code": "FORMAT_VERSION", "messageKey": "export.formatVersion", "context": None}


def invalid_at(path):
    return dict(INVALID, context=path)


# --- the two oracles ------------------------------------------------------------------------

# The mutants share most of their pieces, so each distinct input is handed to a tool once.
@functools.lru_cache(maxsize=None)
def zstd_frame(data, options=None):
    """One frame of `data` as the archive stores it (or with other `options`)."""
    command = ZSTD if options is None else ["zstd"] + list(options) + ["-c"]
    return subprocess.run(command, input=data, stdout=subprocess.PIPE, check=True).stdout


def b3sum_file(path):
    out = subprocess.run(["b3sum", "--no-names", path], stdout=subprocess.PIPE, check=True).stdout
    return out.decode("ascii").strip()


_file_digests = {}


def b3sum_cached_file(path, content):
    if content not in _file_digests:
        _file_digests[content] = b3sum_file(path)
    return _file_digests[content]


@functools.lru_cache(maxsize=None)
def b3sum_hex(data, scratch):
    path = os.path.join(scratch, "b3sum-input")
    with open(path, "wb") as f:
        f.write(data)
    return b3sum_file(path)


# --- fixture trees --------------------------------------------------------------------------

def pseudo_random(size, seed):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(size))


def repetitive(size):
    line = b'["option"] = "value with a little repetition", -- settings\n'
    return (line * (size // len(line) + 1))[:size]


# (path, content, modification time in ns; a time before 1970 is stored as null)
BASE_FILES = [
    ("WTF/Config.wtf", b'SET locale "enUS"\r\nSET gxWindow "1"\r\n', 1_700_000_000_123_456_789),
    ("WTF/Account/PLAYER/SavedVariables/Stored.lua", pseudo_random(2000, 1), 1_650_000_000_000_000_001),
    ("Interface/AddOns/MyAddon/MyAddon.toc", b"## Interface: 110002\n## Title: My Addon\n", 1_600_000_000_999_999_999),
]

FULL_FILES = BASE_FILES + [
    ("WTF/Account/PLAYER/SavedVariables/Large.lua", repetitive(300_000), 1_690_000_000_000_000_000),
    ("WTF/Account/PLAYER/Realm/Char/SavedVariables/Mixed.lua",
     pseudo_random(70_000, 2) + repetitive(90_000), 1_691_000_000_000_000_000),
    ("Interface/AddOns/MyAddon/empty.lua", b"", 1_692_000_000_000_000_000),
    ("Interface/AddOns/\u00dcn\u00efc\u00f8d\u00e9-\u00df/Core.lua", "-- \u00e9t\u00e9\n".encode(), -1_500_000_000),
]


def write_tree(root, files):
    os.makedirs(os.path.join(root, "Interface", "AddOns"), exist_ok=True)
    os.makedirs(os.path.join(root, "WTF"), exist_ok=True)
    for path, content, mtime_ns in files:
        full = os.path.join(root, *path.split("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)
        os.utime(full, ns=(mtime_ns if mtime_ns >= 0 else 0, mtime_ns))


def modified_ns(root, path):
    ns = os.lstat(os.path.join(root, *path.split("/"))).st_mtime_ns
    return ns if ns >= 0 else None


def sorted_value(value):
    """The inventory as the program keeps it: every object's members in byte order of keys
    (code point order of the text is the same order)."""
    if isinstance(value, dict):
        return {key: sorted_value(value[key]) for key in sorted(value)}
    if isinstance(value, list):
        return [sorted_value(v) for v in value]
    return value


INVENTORY = {
    "installation": {"variant": "retail", "valid": True, "available": True},
    "gameVersion": "11.0.2.56421",
    "addons": [{"id": "MyAddon", "sizeBytes": 41, "tocs": [], "activeToc": None,
                "modifiedMs": 1_600_000_000_999, "b": 1, "B": 2, "a": 3, "aa": 4, "a\u00e9": 5}],
    "profiles": {"configurations": [], "accounts": [{"realms": [], "name": "PLAYER"}]},
    "fileCount": 18_446_744_073_709_551_615,
    "warnings": [],
    "complete": True,
    "texts": ["quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f",
              "\u0000\u0001\u001f\u007f\u0080\u00df\u20ac\U0001F600"],
}

SOURCE = {"label": 'World "of" \\ War\tcraft\u0001\u007f/\u00df', "variant": "retail",
          "gameVersion": "11.0.2.56421"}


# --- building an archive --------------------------------------------------------------------

class Build:
    """The pieces of one archive, kept apart so that a mutant can change any of them."""

    def __init__(self, tree, files, mode="full", source=None, inventory=None, created_ms=1_718_000_000_000):
        self.frames = []
        self.entries = []
        offset = 0
        for path, _, _ in sorted(files, key=lambda f: f[0].encode()):
            full = os.path.join(tree, *path.split("/"))
            with open(full, "rb") as f:
                content = f.read()
            frame = zstd_frame(content)
            self.frames.append(frame)
            self.entries.append({"path": path, "size": len(content), "modifiedNs": modified_ns(tree, path),
                                 "blake3": b3sum_cached_file(full, content), "offset": offset, "compressedSize": len(frame),
                                 "_content": content})
            offset += len(frame)
        self.manifest = {"formatVersion": 1, "createdMs": created_ms, "mode": mode,
                         "source": dict(SOURCE if source is None else source),
                         "inventory": sorted_value(INVENTORY if inventory is None else inventory),
                         "entries": self.entries}

    def relay(self):
        """Offsets and compressed sizes again after frames were changed."""
        offset = 0
        for entry, frame in zip(self.entries, self.frames):
            entry["offset"] = offset
            entry["compressedSize"] = len(frame)
            offset += len(frame)

    def manifest_text(self):
        public = dict(self.manifest)
        if public.get("entries") is self.entries:
            public["entries"] = [{k: v for k, v in e.items() if not k.startswith("_")} for e in self.entries]
        return json.dumps(public, ensure_ascii=False, separators=(",", ":")).encode("utf-8")

    def archive(self, scratch, text=None, digest=None, length=None):
        text = self.manifest_text() if text is None else text
        digest = bytes.fromhex(b3sum_hex(text, scratch)) if digest is None else digest
        length = len(text) if length is None else length
        return MAGIC + length.to_bytes(8, "little") + digest + text + b"".join(self.frames)


def flip(data, at, mask=0x01):
    data = bytearray(data)
    data[at] ^= mask
    return bytes(data)


# --- the cases ------------------------------------------------------------------------------

class Writer:
    def __init__(self, out):
        self.out = out
        self.scratch = tempfile.mkdtemp(prefix="golden-")
        self.cases = []
        os.makedirs(os.path.join(out, "archives"), exist_ok=True)

    def add(self, name, data, expect, tree=None, rebuild=None):
        file_name = "archives/" + name + ".varnwick"
        with open(os.path.join(self.out, file_name), "wb") as f:
            f.write(data)
        case = {"name": name, "archive": file_name, "tree": tree}
        if expect == "ok":
            length = int.from_bytes(data[8:16], "little")
            case["expect"] = "ok"
            case["manifestHash"] = b3sum_hex(data[48:48 + length], self.scratch)
            case["rebuild"] = rebuild
        else:
            case["expect"] = expect
        self.cases.append(case)

    def close(self):
        with open(os.path.join(self.out, "index.json"), "w", encoding="utf-8") as f:
            json.dump({"cases": self.cases}, f, indent=1)
        shutil.rmtree(self.scratch)


def rebuild_info(build):
    """What a writer needs besides the tree to make the same manifest."""
    m = build.manifest
    return {"createdMs": m["createdMs"], "mode": m["mode"], "source": m["source"], "inventory": m["inventory"],
            "paths": [e["path"] for e in build.entries]}


def text_edit(build, scratch, old, new):
    text = build.manifest_text()
    assert old in text, (old, text[:200])
    return build.archive(scratch, text=text.replace(old, new, 1))


def good_archives(w, trees):
    full = Build(trees["full"], FULL_FILES)
    w.add("full", full.archive(w.scratch), "ok", "trees/full", rebuild_info(full))

    selective_files = [f for f in FULL_FILES if f[0].startswith("WTF/")]
    selective = Build(trees["full"], selective_files, mode="selective",
                      source={"label": "_retail_", "variant": "retail", "gameVersion": None},
                      inventory={"addons": [], "gameVersion": None})
    w.add("selective", selective.archive(w.scratch), "ok", "trees/full", rebuild_info(selective))

    inventory = Build(trees["empty"], [], mode="inventory",
                      source={"label": "_classic_era_", "variant": "classic_era", "gameVersion": "1.15.4"})
    w.add("inventory", inventory.archive(w.scratch), "ok", "trees/empty", rebuild_info(inventory))

    no_files = Build(trees["empty"], [], mode="full", inventory=[], created_ms=0)
    w.add("full-without-files", no_files.archive(w.scratch), "ok", "trees/empty", rebuild_info(no_files))

    base = Build(trees["base"], BASE_FILES)
    w.add("base", base.archive(w.scratch), "ok", "trees/base", rebuild_info(base))


def header_mutants(w, tree):
    b = Build(tree, BASE_FILES)
    good = b.archive(w.scratch)
    text = b.manifest_text()
    length = len(text)
    w.add("empty-file", b"", INVALID)
    w.add("shorter-than-header", good[:47], INVALID)
    w.add("header-alone", good[:48], INVALID)
    w.add("wrong-magic", b"VARNWK02" + good[8:], INVALID)
    w.add("manifest-length-0", good[:8] + (0).to_bytes(8, "little") + good[16:], INVALID)
    w.add("manifest-length-beyond-the-file", good[:8] + (len(good) - 48 + 1).to_bytes(8, "little") + good[16:], INVALID)
    w.add("manifest-digest-differs", flip(good, 48 + length // 2), INVALID)
    w.add("header-digest-differs", flip(good, 20), INVALID)
    # The largest manifest is accepted, one byte more is not (JSON allows white space after it).
    padded = text + b" " * (MAX_MANIFEST - length)
    w.add("manifest-of-32-mib", b.archive(w.scratch, text=padded), "ok", "trees/base")
    w.add("manifest-of-32-mib-and-1", b.archive(w.scratch, text=padded + b" "), INVALID)
    # Cut short in every region: header, manifest, each frame.
    cuts = {"0": 0, "in-header": 20, "after-header": 48, "in-manifest": 48 + length // 2,
            "after-manifest": 48 + length, "in-first-frame": 48 + length + 3, "last-byte": len(good) - 1}
    for where, at in cuts.items():
        w.add("truncated-" + where, good[:at], INVALID)
    w.add("one-byte-after-the-body", good + b"\x00", INVALID)


def manifest_mutants(w, tree):
    s = w.scratch

    def fresh():
        return Build(tree, BASE_FILES)

    def with_manifest(change):
        b = fresh()
        change(b.manifest, b)
        return b.archive(s)

    def edited(old, new):
        return text_edit(fresh(), s, old, new)

    v = '"formatVersion":1'.encode()
    w.add("format-version-2", edited(v, b'"formatVersion":2'), FORMAT_VERSION)
    w.add("format-version-2-with-new-keys", edited(v, b'"formatVersion":2,"future":{"x":1}'), FORMAT_VERSION)
    w.add("format-version-0", edited(v, b'"formatVersion":0'), FORMAT_VERSION)
    w.add("format-version-u32-max", edited(v, b'"formatVersion":4294967295'), FORMAT_VERSION)
    w.add("format-version-above-u32", edited(v, b'"formatVersion":4294967296'), INVALID)
    w.add("format-version-text", edited(v, b'"formatVersion":"2"'), INVALID)
    w.add("format-version-fraction", edited(v, b'"formatVersion":2.0'), INVALID)
    w.add("format-version-negative", edited(v, b'"formatVersion":-2'), INVALID)
    w.add("format-version-2-not-json", edited(v, b'"formatVersion":2,'), INVALID)

    size = '"size":2000,'.encode()
    w.add("size-above-2-pow-64", edited(size, b'"size":18446744073709551616,'), INVALID)
    w.add("size-2-pow-64-minus-1", edited(size, b'"size":18446744073709551615,'), INVALID)
    w.add("size-fraction", edited(size, b'"size":2000.5,'), INVALID)
    w.add("size-whole-fraction", edited(size, b'"size":2000.0,'), INVALID)
    w.add("size-exponent", edited(size, b'"size":2e3,'), INVALID)
    w.add("size-negative", edited(size, b'"size":-2000,'), INVALID)
    w.add("offset-negative-zero", edited(b'"offset":0,', b'"offset":-0,'), INVALID)
    w.add("created-negative", edited(b'"createdMs":', b'"createdMs":-'), INVALID)

    label = json.dumps(SOURCE["label"], ensure_ascii=False)[1:-1].encode()
    w.add("label-invalid-utf8", edited(label, b"bad \xff\xfe text"), INVALID)
    w.add("label-lone-surrogate", edited(label, b"bad \\ud800 text"), INVALID)
    b = fresh()
    w.add("byte-order-mark", b.archive(s, text=b"\xef\xbb\xbf" + b.manifest_text()), INVALID)
    b = fresh()
    w.add("data-after-the-object", b.archive(s, text=b.manifest_text() + b" {}"), INVALID)
    b = fresh()
    w.add("white-space-after-the-object", b.archive(s, text=b.manifest_text() + b" \n\t\r"), "ok", "trees/base")
    w.add("manifest-an-array", fresh().archive(s, text=b"[]"), INVALID)

    w.add("duplicate-key-top", edited(b'"createdMs":', b'"createdMs":5,"createdMs":'), INVALID)
    w.add("duplicate-key-source", edited(b'"variant":', b'"variant":"x","variant":'), INVALID)
    w.add("duplicate-key-entry", edited(b'"compressedSize":', b'"compressedSize":1,"compressedSize":'), INVALID)
    w.add("duplicate-key-deep-in-inventory", edited(b'"available":true', b'"available":true,"available":true'),
          INVALID)

    w.add("unknown-key-top", with_manifest(lambda m, b: m.update(extra=1)), INVALID)
    w.add("unknown-key-source", with_manifest(lambda m, b: m["source"].update(extra=1)), INVALID)
    w.add("unknown-key-entry", with_manifest(lambda m, b: b.entries[0].update(extra=1)), INVALID)
    w.add("unknown-key-in-inventory",
          with_manifest(lambda m, b: m.update(inventory={"anything": {"at": ["all", {"z": None}]}})),
          "ok", "trees/base")
    for key in ["formatVersion", "createdMs", "mode", "source", "inventory", "entries"]:
        w.add("missing-" + key, with_manifest(lambda m, b, key=key: m.pop(key)), INVALID)
    w.add("missing-source-variant", with_manifest(lambda m, b: m["source"].pop("variant")), INVALID)
    w.add("missing-entry-blake3", with_manifest(lambda m, b: b.entries[1].pop("blake3")), INVALID)

    def drop_optional(m, b):
        m["source"].pop("gameVersion")
        for e in b.entries:
            e.pop("modifiedNs")
    w.add("optional-keys-missing", with_manifest(drop_optional), "ok", "trees/base")
    w.add("mode-other-case", with_manifest(lambda m, b: m.update(mode="Full")), INVALID)
    w.add("entries-not-an-array", with_manifest(lambda m, b: m.update(entries={})), INVALID)

    def nested(depth):
        value = 0
        for _ in range(depth):
            value = [value]
        return value
    # The manifest object is the first level, so 511 levels fit in the inventory and 512 do not.
    w.add("inventory-nested-511", with_manifest(lambda m, b: m.update(inventory=nested(511))), "ok", "trees/base")
    w.add("inventory-nested-512", with_manifest(lambda m, b: m.update(inventory=nested(512))), INVALID)
    deep = b"[" * 100_000 + b"]" * 100_000
    w.add("inventory-nested-100000", edited(b'"inventory":{', b'"inventory":{"deep":' + deep + b","), INVALID)


def rule_mutants(w, tree):
    s = w.scratch

    def fresh(files=BASE_FILES):
        return Build(tree, files)

    def with_entries(change, files=BASE_FILES):
        b = fresh(files)
        change(b)
        return b.archive(s)

    def repath(b, index, path):
        b.entries[index]["path"] = path

    b = fresh()
    b.manifest["mode"] = "inventory"
    w.add("inventory-mode-with-entries", b.archive(s), INVALID)
    b = Build(tree, [], mode="inventory")
    b.frames = [b"\x00"]
    w.add("inventory-mode-with-a-body", b.archive(s), INVALID)

    w.add("blake3-upper-case", with_entries(lambda b: b.entries[0].update(blake3=b.entries[0]["blake3"].upper())),
          INVALID)
    w.add("blake3-63-digits", with_entries(lambda b: b.entries[0].update(blake3=b.entries[0]["blake3"][:63])),
          INVALID)
    # Entries sorted: Interface/AddOns/MyAddon/MyAddon.toc, WTF/Account/..., WTF/Config.wtf.
    w.add("same-path-other-case", with_entries(lambda b: repath(b, 1, "WTF/config.wtf")), INVALID)
    w.add("sharp-s-and-double-s", with_entries(lambda b: (repath(b, 1, "WTF/Stra\u00dfe.lua"),
                                                          repath(b, 2, "WTF/STRASSE.lua"))), INVALID)
    w.add("file-and-folder", with_entries(lambda b: (repath(b, 1, "WTF/Account/a/SavedVariables.lua"),
                                                     repath(b, 2, "WTF/Account/A"))), INVALID)
    w.add("path-with-dot-dot", with_entries(lambda b: repath(b, 1, "WTF/../Config.wtf")), INVALID)
    w.add("path-with-backslash", with_entries(lambda b: repath(b, 1, "WTF\\Config.wtf")), INVALID)
    w.add("path-naming-a-tree", with_entries(lambda b: repath(b, 0, "Interface/AddOns")), INVALID)

    def gap(b):
        # A byte between the second frame and the third, which starts after it.
        b.frames[1] = b.frames[1] + b"\x00"
        b.relay()
        b.entries[1]["compressedSize"] -= 1
    w.add("offsets-with-a-gap", with_entries(gap), INVALID)

    def overlap(b):
        b.entries[2]["offset"] -= 1
        b.entries[2]["compressedSize"] += 1
    w.add("offsets-overlapping", with_entries(overlap), INVALID)

    def reorder(b):
        order = [2, 0, 1]
        b.entries[:] = [b.entries[i] for i in order]
        b.frames[:] = [b.frames[i] for i in order]
        b.relay()
    w.add("entries-in-another-order", with_entries(reorder), "ok", "trees/base")
    w.add("compressed-size-0", with_entries(lambda b: (b.frames.__setitem__(0, b""), b.relay())), INVALID)

    def ratio(b):
        b.entries[0]["size"] = b.entries[0]["compressedSize"] * 100_000 + 1
    w.add("size-above-ratio", with_entries(ratio), INVALID)


def frame_mutants(w, tree):
    s = w.scratch
    stored = "WTF/Account/PLAYER/SavedVariables/Stored.lua"  # random bytes: a raw block
    config = "WTF/Config.wtf"

    def build(change):
        b = Build(tree, BASE_FILES)
        index = {e["path"]: i for i, e in enumerate(b.entries)}
        change(b, index)
        b.relay()
        return b.archive(s)

    def frame_of(b, index, path):
        return b.frames[index[path]]

    def set_frame(b, index, path, frame):
        b.frames[index[path]] = frame

    w.add("flipped-stored-byte", build(lambda b, i: set_frame(b, i, stored, flip(frame_of(b, i, stored), -1))),
          invalid_at(stored))
    # Block type 3 is reserved: a decoding error.
    w.add("reserved-block-type", build(lambda b, i: set_frame(b, i, stored, flip(frame_of(b, i, stored), 6, 0x06))),
          INVALID)
    w.add("flipped-frame-magic", build(lambda b, i: set_frame(b, i, stored, flip(frame_of(b, i, stored), 0))),
          invalid_at(stored))
    skippable = ZSTD_SKIPPABLE_MAGIC + (4).to_bytes(4, "little") + b"skip"
    w.add("skippable-frame-first",
          build(lambda b, i: set_frame(b, i, config, skippable + frame_of(b, i, config))), invalid_at(config))

    def skippable_as_empty(b, i):
        set_frame(b, i, config, skippable)
        entry = b.entries[i[config]]
        entry["size"] = 0
        entry["blake3"] = b3sum_hex(b"", s)
    w.add("skippable-frame-as-empty-file", build(skippable_as_empty), invalid_at(config))

    def declared(delta):
        def change(b, i):
            b.entries[i[stored]]["size"] += delta
        return change
    w.add("decodes-to-size-plus-1", build(declared(-1)), INVALID)
    w.add("decodes-to-size-minus-1", build(declared(+1)), invalid_at(stored))

    def window_24(b, i):
        content = b.entries[i[stored]]["_content"]
        set_frame(b, i, stored, zstd_frame(content, ("-3", "--single-thread", "--no-check", "--zstd=wlog=24")))
    w.add("window-log-24", build(window_24), INVALID)

    def announced_size(b, i):
        content = b.entries[i[stored]]["_content"]
        path = os.path.join(s, "announced")
        with open(path, "wb") as f:
            f.write(content)
        frame = subprocess.run(["zstd", "-3", "--single-thread", "-c", path], stdout=subprocess.PIPE,
                               check=True).stdout
        set_frame(b, i, stored, frame)
    w.add("frame-with-size-and-checksum", build(announced_size), "ok", "trees/base")

    w.add("byte-after-the-frame", build(lambda b, i: set_frame(b, i, config, frame_of(b, i, config) + b"\x00")),
          invalid_at(config))
    w.add("second-frame-inside", build(lambda b, i: set_frame(b, i, config, frame_of(b, i, config) +
                                                             zstd_frame(b"more"))), invalid_at(config))
    w.add("frame-cut-short", build(lambda b, i: set_frame(b, i, stored, frame_of(b, i, stored)[:-1])), INVALID)
    w.add("digest-differs", build(lambda b, i: b.entries[i[config]].update(blake3="0" * 64)), invalid_at(config))

    def bomb(b, i):
        set_frame(b, i, config, zstd_frame(b"\x00" * (8 << 20)))
        b.entries[i[config]]["size"] = 100
    w.add("bomb", build(bomb), INVALID)


def write_all(out):
    w = Writer(out)
    trees = {}
    for name, files in [("full", FULL_FILES), ("base", BASE_FILES), ("empty", [])]:
        trees[name] = os.path.join(out, "trees", name)
        write_tree(trees[name], files)
    good_archives(w, trees)
    header_mutants(w, trees["base"])
    manifest_mutants(w, trees["base"])
    rule_mutants(w, trees["base"])
    frame_mutants(w, trees["base"])
    w.close()
    return w


# Small archives that between them reach every part of the reader.
SEEDS = ["base", "inventory", "full-without-files", "skippable-frame-first", "byte-after-the-frame",
         "format-version-2-with-new-keys", "offsets-with-a-gap", "file-and-folder", "optional-keys-missing",
         "decodes-to-size-plus-1", "frame-with-size-and-checksum", "bomb"]


def write_corpus(target):
    with tempfile.TemporaryDirectory(prefix="golden-corpus-") as out:
        write_all(out)
        os.makedirs(target, exist_ok=True)
        for name in SEEDS:
            shutil.copyfile(os.path.join(out, "archives", name + ".varnwick"), os.path.join(target, name + ".varnwick"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="folder to write trees/, archives/ and index.json into")
    parser.add_argument("--corpus", action="store_true", help="write only the small fuzzing seeds into OUT")
    args = parser.parse_args()
    if args.corpus:
        write_corpus(args.out)
    else:
        write_all(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
