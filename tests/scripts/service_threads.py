#!/usr/bin/env python3
"""By default the companion service runs one event loop per core it may run on."""
import os
import re
import signal
import subprocess
import sys
import time

binary, certs = sys.argv[1], sys.argv[2]
signal.alarm(30)  # a service that never says its start-up line fails the test, not the run
cores = sorted(os.sched_getaffinity(0))
failed = []
for allowed in ({cores[0]}, set(cores[:2]), set(cores)):
    service = subprocess.Popen(
        [binary, "--api", "127.0.0.1:0", "--smtp", "127.0.0.1:0",
         "--cert", f"{certs}/server.pem", "--key", f"{certs}/server.key"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        preexec_fn=lambda: os.sched_setaffinity(0, allowed))
    try:
        said = ""
        for line in service.stderr:  # the start-up line says how many loops it runs
            said = re.search(r"(\d+) threads$", line.strip())
            if said:
                break
        running = 0
        for _ in range(100):  # the loops' threads start after that line
            with open(f"/proc/{service.pid}/status") as status:
                running = int(re.search(r"^Threads:\s+(\d+)", status.read(), re.M).group(1))
            if running >= len(allowed):
                break
            time.sleep(0.02)
        # At least the loops run (a sanitizer's runtime may add a thread of its own).
        if not said or int(said.group(1)) != len(allowed) or running < len(allowed):
            failed.append(f"on {len(allowed)} cores: {said.group(0) if said else 'no start-up line'}, "
                          f"{running} threads running")
    finally:
        service.terminate()
        service.wait(timeout=5)
if failed:
    sys.exit("; ".join(failed))
print(f"loops for 1, {min(2, len(cores))} and {len(cores)} allowed cores")
