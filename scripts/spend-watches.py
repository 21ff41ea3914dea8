#!/usr/bin/env python3
"""Holds every inotify watch this user may still add, as a second program of the same user would, until killed.

    scripts/spend-watches.py [--leave N] [--ready FILE]

--leave N keeps N watches free; --ready FILE is written (with the count held) once the watches are held.
The watches sit on files of a temporary folder that is removed on the way out.
"""
import argparse
import ctypes
import ctypes.util
import errno
import os
import shutil
import signal
import sys
import tempfile

IN_ATTRIB = 0x00000004
# A few instances, each watching the same files: a watch is counted per instance and inode, so fewer files are
# needed than watches; the instances are kept few so that other programs can still create their own.
INSTANCES = 16


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--leave", type=int, default=0)
    parser.add_argument("--ready")
    args = parser.parse_args()

    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    with open("/proc/sys/fs/inotify/max_user_watches") as f:
        limit = int(f.read())
    folder = tempfile.mkdtemp(prefix="zoravi-watches-")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        per_instance = limit // INSTANCES + 1
        paths = []
        for i in range(per_instance):
            path = os.path.join(folder, str(i)).encode()
            open(path, "wb").close()
            paths.append(path)

        held = []
        count = 0
        full = False
        for _ in range(INSTANCES):
            fd = libc.inotify_init1(os.O_CLOEXEC)
            if fd < 0:
                break
            held.append(fd)
            for path in paths:
                if libc.inotify_add_watch(fd, path, IN_ATTRIB) < 0:
                    if ctypes.get_errno() == errno.ENOSPC:
                        full = True
                        break
                    raise OSError(ctypes.get_errno(), "inotify_add_watch")
                count += 1
            if full:
                break
        # Give back what the caller wants left free: removing a watch returns it to the user's budget.
        if args.leave > 0 and held:
            last = held[-1]
            for wd in range(1, args.leave + 1):
                libc.inotify_rm_watch(last, wd)
            count -= args.leave
        if args.ready:
            with open(args.ready + ".tmp", "w") as f:
                f.write(f"holding {count} inotify watches (limit {limit})\n")
            os.rename(args.ready + ".tmp", args.ready)
        signal.pause()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
