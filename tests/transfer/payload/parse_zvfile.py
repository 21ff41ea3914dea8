#!/usr/bin/env python3
"""Reads a single-file transfer stream ("ZVFILE1\n") independently of the program and prints what it holds.

Usage: parse_zvfile.py STREAM BODY_OUT
Prints one JSON line: the header fields, the header block's SHA-256 and whether the footer matches the body.
Exits 1 with a message on any format error.
"""
import hashlib
import json
import struct
import sys


def main():
    stream_path, body_path = sys.argv[1], sys.argv[2]
    with open(stream_path, "rb") as f:
        data = f.read()
    if data[:8] != b"ZVFILE1\n":
        sys.exit("bad magic")
    (length,) = struct.unpack(">I", data[8:12])
    if not 0 < length <= 16372:
        sys.exit("bad header length")
    header_block = data[: 12 + length]
    header_json = header_block[12:].decode("utf-8")
    header = json.loads(header_json)
    # Compact with sorted keys: re-serialising must give the same bytes.
    canonical = json.dumps(header, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    size = header["size"]
    body = data[12 + length : 12 + length + size]
    footer = data[12 + length + size :]
    if len(body) != size or len(footer) != 32:
        sys.exit("bad lengths")
    with open(body_path, "wb") as f:
        f.write(body)
    print(json.dumps({
        "name": header["name"],
        "size": size,
        "modified": header["modified"],
        "version": header["version"],
        "keys": list(header.keys()),
        "canonical": canonical == header_json,
        "header_sha256": hashlib.sha256(header_block).hexdigest(),
        "footer_ok": hashlib.sha256(body).digest() == footer,
        "total": len(data),
    }, ensure_ascii=False))


if __name__ == "__main__":
    main()
