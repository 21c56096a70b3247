#!/usr/bin/env python3
"""On the service host of netns_retries.sh: mails whose replies are lost after the master wrote
them are answered 451 within a second, and the sender's retries find each stored once; a master
whose replica has stopped refuses writes at once, and confirms them again once it is back."""
import argparse
import http.client
import json
import smtplib
import ssl
import subprocess
import sys
import time
import urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("--ca", required=True)
parser.add_argument("--master", required=True, help="the master's address")
parser.add_argument("--lose-replies", required=True, help="what drops the master's replies")
parser.add_argument("--heal", required=True)
parser.add_argument("--stop-replica", required=True)
parser.add_argument("--start-replica", required=True)
args = parser.parse_args()
tls = ssl.create_default_context(cafile=args.ca)
ADDRESS = "retry@lapse.test"
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


class Api(http.client.HTTPSConnection):
    """HTTPS to the loopback address, checked against the test certificate's name."""

    def __init__(self):
        super().__init__("127.0.0.1", 8443, timeout=10, context=tls)

    def connect(self):
        http.client.HTTPConnection.connect(self)
        self.sock = tls.wrap_socket(self.sock, server_hostname="localhost")


def post(path, form, cookie=None):
    conn = Api()
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if cookie:
        headers["Cookie"] = f"lapse_session={cookie}"
    conn.request("POST", path, urllib.parse.urlencode(form), headers)
    reply = conn.getresponse()
    session = None
    for name, value in reply.getheaders():
        if name.lower() == "set-cookie" and value.startswith("lapse_session="):
            session = value.split(";")[0].split("=", 1)[1]
    data = json.loads(reply.read())
    conn.close()
    return data, session


def message(subject):
    # The same bytes on every try, as a sender's queue keeps them.
    return (f"From: sender@client.test\r\nTo: {ADDRESS}\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject}@client.test>\r\n\r\n{subject}\r\n").encode()


def send(subject, before_data=None):
    """The code that settled the mail, and how long its DATA took."""
    with smtplib.SMTP("127.0.0.1", 2525, local_hostname="client.test", timeout=10) as s:
        s.ehlo()
        s.mail("sender@client.test")
        s.rcpt(ADDRESS)
        if before_data:
            before_data()
        started = time.monotonic()
        try:
            code, _ = s.data(message(subject))
        except smtplib.SMTPDataError as e:
            code = e.smtp_code
    return code, time.monotonic() - started


def subjects(cookie):
    reply, _ = post("/api/email_get", {"email": ADDRESS}, cookie)
    return [m["subject"] for m in reply.get("data") or []]


def on_master():
    """The master's list of the mailbox's mails, asked directly."""
    return subprocess.run(["redis-cli", "-h", args.master, "LRANGE",
                           f"lapse:{{{ADDRESS}}}:mails", "0", "-1"],
                          capture_output=True, text=True, timeout=5).stdout


def retried_until_stored(subject, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if send(subject)[0] == 250:
            return True
        time.sleep(0.2)
    return False


reply, cookie = post("/api/email_apply", {"email_name": "retry", "site": "@lapse.test"})
check(reply.get("msg") == "申请成功", f"{ADDRESS} claimed: {reply.get('msg')}")
code, took = send("before")
check(code == 250, f"a mail stored with its replica's confirmation: {code}, {took * 1000:.1f} ms")

# Replies lost after the master wrote: the sender hears 451 once the link is known lost, sooner
# than the call's 2 s deadline, and tries again later with the same bytes.
lost = [f"lost{i}" for i in range(5)]
for s in lost:
    code, took = send(s, lambda: subprocess.run(args.lose_replies, shell=True, check=True))
    subprocess.run(args.heal, shell=True, check=True)
    check(code == 451 and took < 1.5,
          f"{s} answered while the master's replies were lost: {code} in {took * 1000:.0f} ms")
    check(s in on_master(), f"{s} written by the master all the same")
    # The write's link up again before the next is cut, so that it too is sent and done.
    check(retried_until_stored(f"between-{s}"), f"a mail stored after {s}'s link healed")
for s in lost:
    check(retried_until_stored(s), f"{s} retried once the link is back: 250")
held = subjects(cookie)
for s in ["before"] + lost:
    check(held.count(s) == 1, f"{s} held once: {held.count(s)} copies")

# The replica stopped: one write waits WAIT's time, the next are refused at once.
subprocess.run(args.stop_replica, shell=True, check=True)
time.sleep(0.3)
first = send("unconfirmed")
print(f"the first write after the replica stopped: {first[0]} in {first[1] * 1000:.0f} ms")
for i in range(3):
    code, took = send(f"refused{i}")
    check(code == 451 and took < 0.3,
          f"a write with no replica in sync: {code} in {took * 1000:.0f} ms")
subprocess.run(args.start_replica, shell=True, check=True)
back = time.monotonic()
check(retried_until_stored("refused0", 15.0),
      f"writes confirmed again {time.monotonic() - back:.1f} s after the replica was started")
held = subjects(cookie)
check(held.count("refused0") == 1, f"refused0 held once: {held.count('refused0')} copies")
sys.exit(1 if failures else 0)
