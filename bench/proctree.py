#!/usr/bin/env python3
"""Memory and CPU of a process tree (a process and all its descendants), read
from /proc. PSS counts a page shared by several processes in shares, so shared
libraries count once across the tree.

  proctree.py pss PID            whole-tree PSS in KiB
  proctree.py cpu PID SECONDS    CPU-seconds the tree used during SECONDS
                                 (processes born meanwhile count whole)
  proctree.py detail PID [N]     PSS per process and the N largest mappings
                                 (by file, summed over the tree)
  proctree.py threads PID SECONDS  CPU-milliseconds per thread during SECONDS
  proctree.py maps PID TEXT      each mapping whose file names TEXT, per process:
                                 permissions, size, Rss, Pss, Private_Dirty (KiB)
"""
import os
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def children(pid):
    kids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += [int(k) for k in f.read().split()]
    except OSError:
        pass
    return kids


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        if os.path.exists(f"/proc/{p}"):
            out.append(p)
            todo += children(p)
    return out


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
        exe = os.path.basename(args[0].decode(errors="replace"))
        kind = [a.decode() for a in args if a.startswith(b"--type=")]
        return exe + (" " + kind[0] if kind else "")
    except OSError:
        return "?"


def ticks(path):
    try:
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except (OSError, IndexError):
        return None


def tree_ticks(root):
    out = {}
    for p in tree(root):
        t = ticks(f"/proc/{p}/stat")
        if t is not None:
            out[p] = t
    return out


def cpu(root, seconds):
    before = tree_ticks(root)
    time.sleep(seconds)
    after = tree_ticks(root)
    return sum(t - before.get(p, 0) for p, t in after.items()) / TICK


def threads(root, seconds):
    def sample():
        out = {}
        for p in tree(root):
            try:
                for tid in os.listdir(f"/proc/{p}/task"):
                    t = ticks(f"/proc/{p}/task/{tid}/stat")
                    try:
                        with open(f"/proc/{p}/task/{tid}/comm") as f:
                            comm = f.read().strip()
                    except OSError:
                        comm = "?"
                    if t is not None:
                        out[(p, int(tid))] = (t, f"{name(p).split()[0]}:{comm}")
            except OSError:
                pass
        return out

    before = sample()
    time.sleep(seconds)
    after = sample()
    rows = []
    for k, (t, label) in after.items():
        rows.append(((t - before.get(k, (0, ""))[0]) * 1000 / TICK, label, k[1]))
    for ms, label, tid in sorted(rows, reverse=True):
        if ms > 0:
            print(f"{ms:8.0f} ms  {label} ({tid})")


def detail(root, n):
    maps = {}
    for p in tree(root):
        print(f"{pss_kb(p) / 1024:8.1f} MiB  {p} {name(p)}")
        try:
            with open(f"/proc/{p}/smaps") as f:
                current = None
                for line in f:
                    head = line.split()
                    if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                        current = head[5] if len(head) > 5 else "[anon]"
                    elif head[0] == "Pss:" and current:
                        maps[current] = maps.get(current, 0) + int(head[1])
        except OSError:
            pass
    print(f"{sum(pss_kb(p) for p in tree(root)) / 1024:8.1f} MiB  whole tree")
    print("largest mappings (PSS over the tree):")
    for path, kb in sorted(maps.items(), key=lambda x: -x[1])[:n]:
        print(f"{kb / 1024:8.1f} MiB  {path}")


def maps(root, text):
    for p in tree(root):
        try:
            with open(f"/proc/{p}/smaps") as f:
                current, vals = None, {}
                for line in f.read().splitlines() + ["end-end"]:
                    head = line.split()
                    if "-" in head[0] and not head[0].endswith(":"):
                        if current:
                            print(f"{p} {current} size {vals['Size:']} rss {vals['Rss:']} pss {vals['Pss:']} "
                                  f"dirty {vals['Private_Dirty:']}")
                        current = head[1] if len(head) > 5 and text in head[5] else None
                        vals = {}
                    elif current and head[0].endswith(":") and len(head) > 1 and head[1].isdigit():
                        vals[head[0]] = int(head[1])
        except OSError:
            pass


def main():
    cmd, pid = sys.argv[1], int(sys.argv[2])
    if cmd == "pss":
        print(sum(pss_kb(p) for p in tree(pid)))
    elif cmd == "cpu":
        print(f"{cpu(pid, float(sys.argv[3])):.2f}")
    elif cmd == "detail":
        detail(pid, int(sys.argv[3]) if len(sys.argv) > 3 else 15)
    elif cmd == "threads":
        threads(pid, float(sys.argv[3]))
    elif cmd == "maps":
        maps(pid, sys.argv[3])
    elif cmd == "count":
        print(len(tree(pid)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
