#!/usr/bin/env python3
"""Recomputes a folder2 payload independently of the program.

usage: folder2_check.py FOLDER STREAM_FILE SHA256

Walks FOLDER in pre-order, children in the order the file system lists them, builds every entry record itself,
and checks that STREAM_FILE (the payload as the reader produced it) carries exactly those records, the file
contents and their SHA-256, and that the payload digest is SHA256. Prints "ok" or the first difference.
"""
import hashlib
import json
import os
import struct
import sys


def record(obj):
    text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode("utf-8")
    return struct.pack(">I", len(text)) + text


def walk(folder, relative=""):
    with os.scandir(os.path.join(folder, relative) if relative else folder) as listing:
        children = list(listing)
    for child in children:
        path = child.name if not relative else relative + "/" + child.name
        st = os.lstat(os.path.join(folder, path))
        is_dir = os.path.isdir(os.path.join(folder, path)) and not os.path.islink(os.path.join(folder, path))
        yield path, is_dir, 0 if is_dir else st.st_size
        if is_dir:
            yield from walk(folder, path)


def main():
    folder, stream_path, expected = sys.argv[1], sys.argv[2], sys.argv[3]
    root = os.path.basename(os.path.normpath(folder))
    with open(stream_path, "rb") as f:
        stream = f.read()
    entries = list(walk(folder))
    records = [record({"d": d, "p": p, "s": s}) for p, d, s in entries]
    body = sum(len(r) + (0 if d else s + 32) for r, (p, d, s) in zip(records, entries))
    header = record({"bodySize": body, "count": len(entries), "root": root, "version": 2})
    prefix = b"ZVFOLD2\n" + header
    size = len(prefix) + body

    digest = hashlib.sha256()
    name = root.encode("utf-8")
    digest.update(b"ZVFOLD2\n" + struct.pack(">Q", len(name)) + name)
    for r in records:
        digest.update(r)
    digest.update(struct.pack(">QQ", len(entries), size))
    if digest.hexdigest() != expected:
        return "payload digest %s, expected %s" % (digest.hexdigest(), expected)
    if len(stream) != size:
        return "stream length %d, expected %d" % (len(stream), size)
    if not stream.startswith(prefix):
        return "prefix differs"

    at = len(prefix)
    for r, (p, d, s) in zip(records, entries):
        if stream[at:at + len(r)] != r:
            return "record of %s differs" % p
        at += len(r)
        if d:
            continue
        with open(os.path.join(folder, p), "rb") as f:
            content = f.read()
        if stream[at:at + s] != content:
            return "content of %s differs" % p
        at += s
        if stream[at:at + 32] != hashlib.sha256(content).digest():
            return "digest of %s differs" % p
        at += 32
    return "ok" if at == len(stream) else "trailing bytes"


if __name__ == "__main__":
    print(main())
