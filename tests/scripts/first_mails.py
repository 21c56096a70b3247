#!/usr/bin/env python3
"""A fresh service whose event loops all read their first mails at once stores every one of them:
GMime is set up once, before any loop uses it. Each round starts the service anew, holds every
sender at DATA until all are there, then lets them send together."""
import http.client
import json
import re
import signal
import smtplib
import ssl
import subprocess
import sys
import tempfile
import threading
import time

binary, certs = sys.argv[1], sys.argv[2]
signal.alarm(90)  # a service that hangs fails the test, not the run
ROUNDS, LOOPS, SENDERS = 10, 4, 8
tls = ssl.create_default_context(cafile=f"{certs}/ca.pem")
failed = []


def api(port, path, form, cookie=None):
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=tls)
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if cookie:
        headers["Cookie"] = cookie
    conn.request("POST", path, form, headers)
    reply = conn.getresponse()
    body = json.loads(reply.read())
    session = (reply.getheader("Set-Cookie") or "").split(";")[0]
    conn.close()
    return body, session


def send(port, number, gate, codes):
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
            s.ehlo()
            s.mail("sender@example.com")
            s.rcpt("first@lapse.test")
            code, _ = s.docmd("DATA")
            if code != 354:
                raise smtplib.SMTPDataError(code, "DATA refused")
            gate.wait()
            s.send(f"From: sender@example.com\r\nTo: first@lapse.test\r\nSubject: first {number}"
                   "\r\n\r\nthe first mails of a fresh service\r\n.\r\n".encode())
            codes[number] = s.getreply()[0]
    except (OSError, smtplib.SMTPException, threading.BrokenBarrierError) as e:
        codes[number] = repr(e)
        gate.abort()


for round_number in range(ROUNDS):
    with tempfile.TemporaryFile("w+") as log:
        service = subprocess.Popen(
            [binary, "--api", "127.0.0.1:0", "--smtp", "127.0.0.1:0", "--threads", str(LOOPS),
             "--domain", "lapse.test", "--cert", f"{certs}/server.pem",
             "--key", f"{certs}/server.key"],
            stdout=subprocess.DEVNULL, stderr=log)
        try:
            ports = None
            for _ in range(200):
                log.seek(0)
                ports = re.search(r"API on https://127.0.0.1:(\d+), SMTP on 127.0.0.1:(\d+)",
                                  log.read())
                if ports or service.poll() is not None:
                    break
                time.sleep(0.05)
            if not ports:
                sys.exit(f"round {round_number}: the service did not start")
            api_port, smtp_port = int(ports.group(1)), int(ports.group(2))
            claimed, session = api(api_port, "/api/email_apply",
                                   "email_name=first&site=%40lapse.test")
            if claimed.get("msg") != "申请成功":
                sys.exit(f"round {round_number}: the claim answered {claimed}")
            gate, codes = threading.Barrier(SENDERS), [None] * SENDERS
            senders = [threading.Thread(target=send, args=(smtp_port, n, gate, codes))
                       for n in range(SENDERS)]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
            if service.poll() is not None:
                failed.append(f"round {round_number}: the service ended ({service.returncode}), "
                              f"the mails answered {codes}")
                continue
            fetched, _ = api(api_port, "/api/email_get", "email=first%40lapse.test", session)
            subjects = sorted(str(m.get("subject")) for m in fetched.get("data") or [])
            if codes != [250] * SENDERS or subjects != sorted(f"first {n}" for n in range(SENDERS)):
                failed.append(f"round {round_number}: the mails answered {codes}, and the mailbox "
                              f"serves {subjects}")
        finally:
            service.terminate()
            service.wait(timeout=10)
            log.seek(0)
            said = log.read()
        if "CRITICAL" in said or "WARNING: ThreadSanitizer" in said:
            failed.append(f"round {round_number}: the service logged "
                          + next(line for line in said.splitlines()
                                 if "CRITICAL" in line or "ThreadSanitizer" in line))
if failed:
    sys.exit("\n".join(failed))
print(f"{ROUNDS} fresh services, each with {LOOPS} loops that read {SENDERS} first mails at once: "
      "every mail stored")
