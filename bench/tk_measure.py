#!/usr/bin/python3
"""Runs commands side by side, interleaved, and prints per command the median wall time, the
median processor time (user + system of the child) and the median peak resident memory. Times
have microsecond resolution (wall clock from perf_counter, processor time from wait4's resource
usage); the peak memory comes from /usr/bin/time -f %M, which starts the command from a small
process (a child forked from Python would report Python's own size as its peak).

Usage: tk_measure.py RUNS CMD1 [:: CMD2 ...]
Output: one line per command: "WALL_S CPU_S MAXRSS_KIB" (medians), in the order given.
Each command runs once untimed first (page cache, dynamic loader), then RUNS times in turn.
"""
import os
import statistics
import tempfile
import subprocess
import sys
import time


MEM = tempfile.NamedTemporaryFile(prefix="tk_measure", delete=False).name


def run(cmd):
    t0 = time.perf_counter()
    with open(os.devnull, "wb") as null:
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", MEM] + cmd, stdout=null,
                             stderr=null)
        _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("failed (%d): %s" % (code, " ".join(cmd)))
    with open(MEM) as f:
        kib = int(f.read().split()[-1])
    return wall, ru.ru_utime + ru.ru_stime, kib


def main():
    runs = int(sys.argv[1])
    cmds, cur = [], []
    for a in sys.argv[2:]:
        if a == "::":
            cmds.append(cur)
            cur = []
        else:
            cur.append(a)
    cmds.append(cur)
    res = [[] for _ in cmds]
    for c in cmds:
        run(c)
    for _ in range(runs):
        for i, c in enumerate(cmds):
            res[i].append(run(c))
    for r in res:
        print("%.6f %.6f %d" % tuple(statistics.median(x[k] for x in r) for k in range(3)))


try:
    main()
finally:
    os.unlink(MEM)
