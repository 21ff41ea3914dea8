#!/usr/bin/env python3
"""Reads and writes first-version folder transfer streams ("ZVFOLD1\n") independently of the program.

Usage:
  zvfold1.py read STREAM OUTDIR   rebuilds the tree as OUTDIR/<root>, checks every file's digest and prints one
                                  JSON line describing the stream
  zvfold1.py build FOLDER STREAM  writes the stream of FOLDER (a folder before its contents, names sorted) and
                                  prints one JSON line with the header block's SHA-256 and the total length
Exits 1 with a message on any format error.
"""
import hashlib
import json
import os
import struct
import sys

MAGIC = b"ZVFOLD1\n"


def read(stream_path, out_dir):
    with open(stream_path, "rb") as f:
        data = f.read()
    if data[:8] != MAGIC or len(data) < 12:
        sys.exit("bad magic")
    (length,) = struct.unpack(">I", data[8:12])
    if 12 + length > min(len(data), 8 * 1024 * 1024):
        sys.exit("bad header length")
    block = data[: 12 + length]
    index = json.loads(block[12:].decode("utf-8"))
    if index.get("version") != 1 or not isinstance(index.get("entries"), list):
        sys.exit("bad index")
    root = index["root"]
    if not root or "/" in root or root in (".", ".."):
        sys.exit("bad root")
    base = os.path.join(out_dir, root)
    os.mkdir(base)
    at = len(block)
    files = 0
    for entry in index["entries"]:
        path, is_dir, size = entry["p"], entry["d"], entry["s"]
        parts = path.split("/")
        if any(p in ("", ".", "..") for p in parts) or not isinstance(is_dir, bool):
            sys.exit("bad entry " + path)
        target = os.path.join(base, *parts)
        if is_dir:
            if size != 0:
                sys.exit("directory with a size")
            os.mkdir(target)
            continue
        body = data[at : at + size]
        digest = data[at + size : at + size + 32]
        if len(body) != size or len(digest) != 32:
            sys.exit("stream ends early")
        if hashlib.sha256(body).digest() != digest:
            sys.exit("digest mismatch for " + path)
        with open(target, "wb") as f:
            f.write(body)
        at += size + 32
        files += 1
    if at != len(data):
        sys.exit("bytes after the last file")
    print(json.dumps({
        "root": root,
        "entries": len(index["entries"]),
        "files": files,
        "keys": sorted(index.keys()),
        "header_sha256": hashlib.sha256(block).hexdigest(),
        "total": len(data),
    }, ensure_ascii=False))


def build(folder, stream_path):
    folder = os.path.abspath(folder)
    entries, bodies = [], []

    def walk(rel):
        here = os.path.join(folder, rel) if rel else folder
        for name in sorted(os.listdir(here)):
            path = rel + "/" + name if rel else name
            full = os.path.join(folder, path)
            if os.path.isdir(full) and not os.path.islink(full):
                entries.append({"d": True, "p": path, "s": 0})
                walk(path)
            else:
                with open(full, "rb") as f:
                    body = f.read()
                entries.append({"d": False, "p": path, "s": len(body)})
                bodies.append(body)

    walk("")
    index = {"entries": entries, "root": os.path.basename(folder), "version": 1}
    text = json.dumps(index, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode("utf-8")
    block = MAGIC + struct.pack(">I", len(text)) + text
    with open(stream_path, "wb") as f:
        f.write(block)
        for body in bodies:
            f.write(body)
            f.write(hashlib.sha256(body).digest())
    print(json.dumps({"header_sha256": hashlib.sha256(block).hexdigest(),
                      "total": len(block) + sum(len(b) + 32 for b in bodies)}))


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("read", "build"):
        sys.exit(__doc__)
    (read if sys.argv[1] == "read" else build)(sys.argv[2], sys.argv[3])


if __name__ == "__main__":
    main()
