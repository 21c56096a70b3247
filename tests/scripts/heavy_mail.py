#!/usr/bin/env python3
"""A mail that is costly to read holds no event loop: on a service of one loop, a claim sent while
it is read is answered first, and a SIGTERM ends the process within 2 s while it is read."""
import re
import signal
import socket
import ssl
import subprocess
import sys
import time

binary, certs = sys.argv[1], sys.argv[2]
# 1 MiB of NULs in its Subject, then some 9 MB of small HTML elements: both read in one pass, yet
# long enough to read that a loop doing it would be seen waiting.
HEAVY = (b"From: a@example.com\r\nSubject: " + b"\0" * (1 << 20) + b"\r\n"
         b"Content-Type: text/html\r\n\r\n"
         + b"<p><b>x</b> <i>y</i> <a href='http://e/'>z</a></p>\r\n" * 180_000)


def start():
    service = subprocess.Popen(
        [binary, "--api", "127.0.0.1:0", "--smtp", "127.0.0.1:0", "--threads", "1",
         "--cert", f"{certs}/server.pem", "--key", f"{certs}/server.key"],
        stderr=subprocess.PIPE, text=True)
    ports = re.search(r"https://127\.0\.0\.1:(\d+), SMTP on 127\.0\.0\.1:(\d+)",
                      service.stderr.readline())
    return service, int(ports.group(1)), int(ports.group(2))


def claim(port, name):
    context = ssl.create_default_context(cafile=f"{certs}/ca.pem")
    with socket.create_connection(("127.0.0.1", port), timeout=60) as raw, \
            context.wrap_socket(raw, server_hostname="localhost") as tls:
        form = f"email_name={name}&site=%40lapse.localhost".encode()
        tls.sendall(b"POST /api/email_apply HTTP/1.1\r\nHost: localhost\r\n"
                    b"Content-Type: application/x-www-form-urlencoded\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(form) + form)
        return tls.recv(4096).decode("utf-8", "replace")


def send_all_but_the_end(port):
    """An SMTP session with the heavy mail sent up to its final dot."""
    session = socket.create_connection(("127.0.0.1", port), timeout=60)
    replies = session.makefile("rb")
    replies.readline()
    session.sendall(b"HELO me\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<demo@lapse.localhost>\r\n"
                    b"DATA\r\n")
    for _ in range(4):
        replies.readline()
    session.sendall(HEAVY)
    return session, replies


failures = []
service, api, smtp = start()
try:
    claim(api, "demo")
    session, replies = send_all_but_the_end(smtp)
    session.sendall(b"\r\n.\r\n")
    sent = time.monotonic()
    time.sleep(0.15)  # the service has the whole mail: a claim before would be served between reads
    asked = time.monotonic()
    granted = claim(api, "meanwhile")
    claimed_in = time.monotonic() - asked
    stored = replies.readline().decode()
    stored_in = time.monotonic() - sent
    if "申请成功" not in granted:
        failures.append(f"the claim meanwhile was answered {granted!r}")
    if not stored.startswith("250 "):
        failures.append(f"the heavy mail was answered {stored!r}")
    # Answered in less than half the time the mail still took: not after it, nor held by it.
    if 2 * claimed_in >= stored_in - (asked - sent):
        failures.append(f"the claim waited for the mail: answered after {claimed_in * 1000:.0f} ms, "
                        f"the mail {stored_in * 1000:.0f} ms after its end")
    print(f"claim answered in {claimed_in * 1000:.0f} ms while the mail was read; "
          f"the mail stored after {stored_in * 1000:.0f} ms")

    session, replies = send_all_but_the_end(smtp)
    session.sendall(b"\r\n.\r\n")
    time.sleep(0.02)  # its reading begun
    sent = time.monotonic()
    service.send_signal(signal.SIGTERM)
    try:
        service.wait(timeout=2)
        print(f"ended {(time.monotonic() - sent) * 1000:.0f} ms after SIGTERM, mid-read")
    except subprocess.TimeoutExpired:
        failures.append("still running 2 s after a SIGTERM sent while a mail was read")
finally:
    service.kill()
    service.wait()
if failures:
    sys.exit("\n".join(failures))
