#!/usr/bin/env python3
"""A receiver of the peer wire protocol written apart from the program: it sends a data request to a peer server
and opens the sealed chunk frames with the cryptography package's AES-GCM.

peer_client.py HOST PORT ID KEY_HEX OFFSET SIZE OUT [--version 1|2] [--save-request F] [--send-request F]

Writes the payload bytes from OFFSET to SIZE into OUT and prints one JSON line:
{"ok": bool, "frames": [data lengths], "error": text}.
"""
import argparse
import json
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CHUNK = 1048576


def read_exact(sock, count):
    data = bytearray()
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            raise EOFError(f"connection closed after {len(data)} of {count} bytes")
        data += piece
    return bytes(data)


def open_sealed(aead, sealed, associated):
    return aead.decrypt(sealed[:12], sealed[12:], associated)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("id")
    parser.add_argument("key")
    parser.add_argument("offset", type=int)
    parser.add_argument("size", type=int)
    parser.add_argument("out")
    parser.add_argument("--version", type=int, default=2)
    parser.add_argument("--save-request")
    parser.add_argument("--send-request")
    args = parser.parse_args()

    key = bytes.fromhex(args.key)
    aead = AESGCM(key)
    task = args.id.encode("latin-1")
    context = b"request:" + task + struct.pack(">Q", args.offset)
    if args.send_request:
        with open(args.send_request, "rb") as f:
            request = f.read()
    else:
        nonce = os.urandom(12)
        sealed = aead.encrypt(nonce, b"", context + (b":v2" if args.version == 2 else b""))
        request = task + struct.pack(">Q", args.offset) + nonce + sealed
    assert len(request) == 68
    if args.save_request:
        with open(args.save_request, "wb") as f:
            f.write(request)

    frames = []
    result = {"ok": False, "frames": frames, "error": ""}
    try:
        with socket.create_connection((args.host, args.port), timeout=30) as sock, open(args.out, "wb") as out:
            sock.sendall(request)
            if args.version == 2:
                ready = read_exact(sock, 28)
                if open_sealed(aead, ready, b"ready:" + context) != b"":
                    raise ValueError("ready answer carries data")
            offset = args.offset
            while True:
                header = read_exact(sock, 12)
                frame_offset, length = struct.unpack(">QI", header)
                if frame_offset != offset or length > CHUNK:
                    raise ValueError(f"frame at {frame_offset} of {length} bytes, expected offset {offset}")
                data = open_sealed(aead, read_exact(sock, length + 28), b"file:" + task + header)
                out.write(data)
                frames.append(len(data))
                offset += len(data)
                if offset >= args.size:
                    break
            result["ok"] = offset == args.size
    except Exception as error:  # every failure is reported, none is fatal to the harness
        result["error"] = f"{type(error).__name__}: {error}"
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
