#!/usr/bin/env python3
"""Checks an archive that the program wrote against the tree it was written from, with tools
that share nothing with the program: the header and manifest digest from b3sum, every frame
equal to the zstd command's bytes for the source file, every digest equal to b3sum's, the
manifest in exactly its written form (Python's json), offsets back to back.

    check_written_archive.py ARCHIVE TREE [ARCHIVE TREE ...]

prints one line per archive: "ok", its entry count and its manifest digest. Exits with 1 and
says why on the first disagreement.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_golden_archives import MAGIC, MAX_MANIFEST, b3sum_file, zstd_frame  # noqa: E402

MANIFEST_KEYS = ["formatVersion", "createdMs", "mode", "source", "inventory", "entries"]
SOURCE_KEYS = ["label", "variant", "gameVersion"]
ENTRY_KEYS = ["path", "size", "modifiedNs", "blake3", "offset", "compressedSize"]


class Disagreement(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Disagreement(what)


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    expect(len(keys) == len(set(keys)), "a repeated key in " + repr(keys))
    return dict(pairs)


def check(archive_path, tree):
    with open(archive_path, "rb") as f:
        data = f.read()
    expect(len(data) >= 48 and data[:8] == MAGIC, "magic")
    length = int.from_bytes(data[8:16], "little")
    expect(1 <= length <= MAX_MANIFEST and len(data) >= 48 + length, "manifest length %d" % length)
    text = data[48:48 + length]
    scratch = archive_path + ".manifest-check"
    with open(scratch, "wb") as f:
        f.write(text)
    try:
        digest = b3sum_file(scratch)
    finally:
        os.remove(scratch)
    expect(bytes.fromhex(digest) == data[16:48], "manifest digest")

    manifest = json.loads(text.decode("utf-8"), object_pairs_hook=no_duplicates)
    expect(list(manifest) == MANIFEST_KEYS, "manifest keys " + repr(list(manifest)))
    expect(list(manifest["source"]) == SOURCE_KEYS, "source keys")
    expect(manifest["formatVersion"] == 1, "format version")
    expect(manifest["mode"] in ("full", "selective", "inventory"), "mode")
    written = json.dumps(manifest, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    expect(written == text, "the manifest is not in its one compact written form")

    body = data[48 + length:]
    offset = 0
    paths = []
    for entry in manifest["entries"]:
        expect(list(entry) == ENTRY_KEYS, "entry keys " + repr(list(entry)))
        path = entry["path"]
        paths.append(path)
        expect(entry["offset"] == offset, "offset of " + path)
        frame = body[offset:offset + entry["compressedSize"]]
        expect(len(frame) == entry["compressedSize"] > 0, "frame of " + path)
        source = os.path.join(tree, *path.split("/"))
        with open(source, "rb") as f:
            content = f.read()
        expect(entry["size"] == len(content), "size of " + path)
        expect(entry["blake3"] == b3sum_file(source), "digest of " + path)
        expect(frame == zstd_frame(content), "frame of %s differs from the zstd command's" % path)
        mtime = os.lstat(source).st_mtime_ns
        expect(entry["modifiedNs"] == (mtime if mtime >= 0 else None), "time of " + path)
        offset += len(frame)
    expect(offset == len(body), "body length")
    expect(paths == sorted(paths, key=lambda p: p.encode("utf-8")), "entries out of byte order")
    return len(paths), digest


def main():
    args = sys.argv[1:]
    if not args or len(args) % 2 != 0:
        print("usage: check_written_archive.py ARCHIVE TREE [ARCHIVE TREE ...]", file=sys.stderr)
        return 2
    for archive, tree in zip(args[0::2], args[1::2]):
        try:
            count, digest = check(archive, tree)
        except Disagreement as e:
            print("%s disagrees: %s" % (archive, e), file=sys.stderr)
            return 1
        print("ok %d %s" % (count, digest))
    return 0


if __name__ == "__main__":
    sys.exit(main())
