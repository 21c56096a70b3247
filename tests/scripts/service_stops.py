#!/usr/bin/env python3
"""The companion service ends within 3 s of a SIGTERM sent at any moment of its start-up."""
import random
import signal
import subprocess
import sys
import time

binary, certs = sys.argv[1], sys.argv[2]
random.seed(int(sys.argv[3]) if len(sys.argv) > 3 else None)
slowest = 0.0
for attempt in range(40):
    service = subprocess.Popen(
        [binary, "--api", "127.0.0.1:0", "--smtp", "127.0.0.1:0", "--threads", "2",
         "--cert", f"{certs}/server.pem", "--key", f"{certs}/server.key"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(random.uniform(0, 0.06))
    sent = time.monotonic()
    service.send_signal(signal.SIGTERM)
    try:
        service.wait(timeout=3)
    except subprocess.TimeoutExpired:
        service.kill()
        sys.exit(f"attempt {attempt}: still running 3 s after SIGTERM")
    slowest = max(slowest, time.monotonic() - sent)
print(f"40 stops, the slowest {slowest * 1000:.0f} ms after its SIGTERM")
