#!/usr/bin/env python3
"""Writes kernel lines to a log behind a directory link and rotates it, the
way a dated-directory layout with a "current" link does.

    rotate_writer.py <dir> <lines> <per file> [--no-repoint | --remake]
    rotate_writer.py <dir> --numbered <rotations>

<dir>/messages -> cur/messages, <dir>/cur -> A (made here when missing). The
writer appends <lines> lines "... kernel: FOLLOWLIVE <n>" through
<dir>/messages in bursts. After every <per file> lines the log is rotated 20 ms
after its last line: the first time by pointing cur at a new directory B
(a new link renamed over the old one, as ln -sfn does), later by renaming
B/messages to B/messages.1 and making a new, empty B/messages; the writer
reopens the path 300 ms after each rotation and writes nothing meanwhile.
With --no-repoint every rotation is a rename in A; with --remake the first
rotation removes A with its file and makes A again with a new, empty file,
the later ones rename in A. With --numbered, 10
lines go to each file and the log is rotated <rotations> times at once, as a
rotation tool numbering its files does (messages.1 moved to messages.2 and so
on, then messages to messages.1), with no pauses. Prints the number of lines
written.
"""
import os
import sys
import time


def line(n):
    # One second for every line: the watcher handles lines of its resume
    # second again, so none is skipped as older than the last one handled.
    return "Mar  5 12:00:00 h kernel: [1.0] FOLLOWLIVE %d\n" % n


def numbered(root, rotations):
    a = os.path.join(root, "A")
    path = os.path.join(root, "messages")
    n = 0
    for k in range(rotations + 1):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        for _ in range(10):
            os.write(fd, line(n).encode())
            n += 1
        os.close(fd)
        if k == rotations:
            break
        for j in range(k, 0, -1):
            os.rename(os.path.join(a, "messages.%d" % j), os.path.join(a, "messages.%d" % (j + 1)))
        os.rename(os.path.join(a, "messages"), os.path.join(a, "messages.1"))
        os.close(os.open(os.path.join(a, "messages"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
    print(n)
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[2] == "--numbered":
        return numbered(sys.argv[1], int(sys.argv[3]))
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    remake = "--remake" in sys.argv
    repoint = "--no-repoint" not in sys.argv and not remake
    if len(args) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    root, total, per_file = args[0], int(args[1]), int(args[2])
    a, b = os.path.join(root, "A"), os.path.join(root, "B")
    os.makedirs(a, exist_ok=True)
    if not os.path.lexists(os.path.join(root, "cur")):
        os.symlink("A", os.path.join(root, "cur"))
    if not os.path.lexists(os.path.join(root, "messages")):
        os.symlink("cur/messages", os.path.join(root, "messages"))
    path = os.path.join(root, "messages")
    here = a
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    in_file = rotations = 0
    for n in range(total):
        os.write(fd, line(n).encode())
        in_file += 1
        if n % 10 == 9:
            time.sleep(0.001)
        if in_file < per_file or n + 1 == total:
            continue
        time.sleep(0.02)
        rotations += 1
        if repoint and rotations == 1:
            os.makedirs(b, exist_ok=True)
            os.close(os.open(os.path.join(b, "messages"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
            tmp = os.path.join(root, "cur.new")
            os.symlink("B", tmp)
            os.rename(tmp, os.path.join(root, "cur"))
            here = b
        elif remake and rotations == 1:
            os.unlink(os.path.join(a, "messages"))
            os.rmdir(a)
            os.mkdir(a)
            os.close(os.open(os.path.join(a, "messages"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        else:
            os.rename(os.path.join(here, "messages"), os.path.join(here, "messages.1"))
            os.close(os.open(os.path.join(here, "messages"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        time.sleep(0.3)
        os.close(fd)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        in_file = 0
    os.close(fd)
    print(total)
    return 0


if __name__ == "__main__":
    sys.exit(main())
