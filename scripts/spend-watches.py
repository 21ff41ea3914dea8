#!/usr/bin/env python3
"""Holds the user's inotify watches, as another program of the same user (an editor, a sync tool) may.

Adds watches on files of its own until the kernel refuses one (ENOSPC), then holds them until it is ended
(SIGTERM or Ctrl-C). Watches count per user: run it as the user whose programs should find none left.

    scripts/spend-watches.py [--leave N] [--ready FILE] [--dir DIR]

--leave N   gives N watches back after spending them all (default 0: none left).
--ready F   writes the number of watches held to F once they are held (for scripts that wait for it).
--dir D     where the watched files are made (default: a new folder under $TMPDIR); removed at the end.

Example: scripts/spend-watches.py --ready /tmp/spent & ... run the tests ...; kill %1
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

IN_CLOEXEC = 0o2000000
IN_ATTRIB = 0x4
# Instances are limited too (fs.inotify.max_user_instances): use few, so the programs under test still get theirs.
INSTANCES = 4


def read_limit():
    try:
        with open("/proc/sys/fs/inotify/max_user_watches") as f:
            return int(f.read().strip())
    except OSError:
        return 8192


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--leave", type=int, default=0)
    parser.add_argument("--ready")
    parser.add_argument("--dir")
    args = parser.parse_args()

    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]

    limit = read_limit()
    folder = args.dir or tempfile.mkdtemp(prefix="spent-watches-")
    os.makedirs(folder, exist_ok=True)
    per_instance = limit // INSTANCES + 1
    names = []
    for i in range(per_instance):
        name = os.path.join(folder, "w%06d" % i).encode()
        with open(name, "wb"):
            pass
        names.append(name)

    held = []  # (instance, watch)
    instances = []
    spent = False
    while not spent and len(instances) < INSTANCES * 2:
        fd = libc.inotify_init1(IN_CLOEXEC)
        if fd < 0:
            print("spend-watches: no inotify instance left: %s" % os.strerror(ctypes.get_errno()), file=sys.stderr)
            break
        instances.append(fd)
        for name in names:
            wd = libc.inotify_add_watch(fd, name, IN_ATTRIB)
            if wd < 0:
                error = ctypes.get_errno()
                if error != errno.ENOSPC:
                    print("spend-watches: %s" % os.strerror(error), file=sys.stderr)
                    return 1
                spent = True
                break
            held.append((fd, wd))
    for fd, wd in held[len(held) - min(args.leave, len(held)):]:
        libc.inotify_rm_watch(fd, wd)
    count = len(held) - min(args.leave, len(held))
    print("spend-watches: holding %d inotify watches%s" % (count, "" if spent else " (the limit was not reached)"),
          flush=True)
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("%d\n" % count)

    def finish(*_):
        for fd in instances:
            os.close(fd)
        if not args.dir:
            shutil.rmtree(folder, ignore_errors=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
