#!/usr/bin/env python3
"""The service behind a real HAProxy sending PROXY v2 on both ports: every per-address limit and
log line sees each client's own address, and a header from an address not listed is refused."""
import os
import re
import shutil
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time

binary, certs = sys.argv[1], sys.argv[2]
haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
work = tempfile.mkdtemp()
failures = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.05)
    sys.exit(f"{what} did not come within {seconds} s")


def claim(port, name, source):
    """The claim's reply body, sent from `source`; "" when the connection was refused."""
    context = ssl.create_default_context(cafile=f"{certs}/ca.pem")
    raw = socket.socket()
    raw.settimeout(10)
    raw.bind((source, 0))
    try:
        raw.connect(("127.0.0.1", port))
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            form = f"email_name={name}&site=%40lapse.localhost".encode()
            tls.sendall(b"POST /api/email_apply HTTP/1.1\r\nHost: localhost\r\n"
                        b"Content-Type: application/x-www-form-urlencoded\r\n"
                        b"Content-Length: %d\r\n\r\n" % len(form) + form)
            return tls.recv(4096).decode("utf-8", "replace").split("\r\n\r\n")[-1]
    except (OSError, ssl.SSLError):
        return ""
    finally:
        raw.close()


def smtp_refused(port, source):
    """An SMTP session from `source` naming a mailbox nobody holds; the RCPT's reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as s:
        replies = s.makefile("rb")
        replies.readline()
        s.sendall(b"EHLO me\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<nobody@lapse.localhost>\r\n"
                  b"QUIT\r\n")
        lines = [replies.readline() for _ in range(8)]
        return next((l.decode() for l in lines if l.startswith(b"550")), "")


log = open(f"{work}/service.log", "w+")
service = subprocess.Popen(
    [binary, "--api", "127.0.0.1:0", "--smtp", "127.0.0.1:0", "--threads", "2",
     "--cert", f"{certs}/server.pem", "--key", f"{certs}/server.key",
     "--own-networks", "192.0.2.0/24",  # loopback clients are counted like any others here
     "--proxy-from", "127.0.0.1/32", "--address-mailboxes", "1"], stderr=log)
proxy = None
try:
    ports = wait_for("the service", lambda: re.search(
        r"https://127\.0\.0\.1:(\d+), SMTP on 127\.0\.0\.1:(\d+)", open(log.name).read()))
    api, smtp = int(ports.group(1)), int(ports.group(2))
    front_api, front_smtp = free_port(), free_port()
    with open(f"{work}/haproxy.cfg", "w") as cfg:
        cfg.write(f"""global
    maxconn 100
defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend api
    bind 127.0.0.1:{front_api}
    default_backend api
backend api
    server service 127.0.0.1:{api} send-proxy-v2 source 127.0.0.1
frontend smtp
    bind 127.0.0.1:{front_smtp}
    default_backend smtp
backend smtp
    server service 127.0.0.1:{smtp} send-proxy-v2 source 127.0.0.1
""")
    proxy = subprocess.Popen([haproxy, "-db", "-f", f"{work}/haproxy.cfg"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", front_api), timeout=1).close()
            return True
        except OSError:
            return False
    wait_for("HAProxy", listening)

    for name, source, expected in [("one", "127.0.4.1", "申请成功"),
                                   ("two", "127.0.4.1", "来自该地址"),  # its one mailbox held
                                   ("three", "127.0.4.2", "申请成功")]:
        reply = claim(front_api, name, source)
        if expected not in reply:
            failures.append(f"a claim of {name} from {source} through HAProxy: {reply!r}")
    if not smtp_refused(front_smtp, "127.0.4.3").startswith("550"):
        failures.append("SMTP through HAProxy did not refuse an unknown mailbox")
    # STARTTLS after the proxy's header, as a sender's MTA does it.
    with smtplib.SMTP("127.0.0.1", front_smtp, timeout=10, source_address=("127.0.4.4", 0)) as mta:
        mta.starttls(context=ssl.create_default_context(cafile=f"{certs}/ca.pem"))
        mta.ehlo("me")
        mta.mail("a@example.com")
        code, _ = mta.rcpt("nobody@lapse.localhost")
        if code != 550:
            failures.append(f"RCPT after STARTTLS through HAProxy answered {code}")
    # Straight to the service: a header from an address not listed is refused, and a client
    # without one is served as it is.
    raw = socket.create_connection(("127.0.0.1", api), timeout=5, source_address=("127.0.4.5", 0))
    raw.sendall(b"PROXY TCP4 198.51.100.9 127.0.0.1 1 2\r\n\x16\x03\x01")
    raw.settimeout(5)
    try:
        refused = raw.recv(100) == b""
    except OSError:
        refused = True
    raw.close()
    if not refused:
        failures.append("a PROXY header straight from 127.0.4.5 was not refused")
    if "申请成功" not in claim(api, "direct", "127.0.4.6"):
        failures.append("a client straight to the service, not through the proxy, was refused")

    time.sleep(0.2)
    logged = open(log.name).read()
    for line in ["apply two@lapse.localhost from 127.0.4.1 refused",
                 "refused mail for nobody@lapse.localhost: no such mailbox; client 127.0.4.3",
                 "refused mail for nobody@lapse.localhost: no such mailbox; client 127.0.4.4"]:
        if line not in logged:
            failures.append(f"the log has no line with {line!r}")
    if "from 127.0.0.1 refused" in logged or "client 127.0.0.1" in logged:
        failures.append("a log line names the proxy instead of its client")
finally:
    for process in (proxy, service):
        if process:
            process.kill()
            process.wait()
    if failures:
        print(open(log.name).read())
    shutil.rmtree(work, ignore_errors=True)
if failures:
    sys.exit("\n".join(failures))
print("through HAProxy: each client's own address in the limits and the log")
