"""Runs a shell command RUNS times and prints its median wall time and the
peak memory of its whole process tree: every process of the command's
session (the command starts one), resident set sizes summed, sampled every
20 ms from /proc. A browser's processes are many; /usr/bin/time would give
the largest one only.

    /usr/bin/python3 tree_stats.py RUNS 'COMMAND'
prints: "median_ms peak_mib"
"""
import os
import statistics
import subprocess
import sys
import time


def session_rss_kib(sid):
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != sid:  # the session, 6th field of stat
                continue
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except (OSError, IndexError, ValueError):
            continue
    return total


def main():
    runs, command = int(sys.argv[1]), sys.argv[2]
    times, peak = [], 0
    for _ in range(runs):
        t0 = time.monotonic()
        p = subprocess.Popen(["/bin/sh", "-c", command], start_new_session=True,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while p.poll() is None:
            peak = max(peak, session_rss_kib(p.pid))
            time.sleep(0.02)
        times.append((time.monotonic() - t0) * 1e3)
        if p.returncode != 0:
            sys.exit(f"tree_stats: '{command}' ended with status {p.returncode}")
    print(f"{statistics.median(times):.0f} {peak / 1024:.0f}")


if __name__ == "__main__":
    main()
