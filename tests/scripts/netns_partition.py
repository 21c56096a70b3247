#!/usr/bin/env python3
"""The client host of netns_partition.sh: claims mailboxes on each master through service host 1,
then keeps mail (one per SMTP connection) and fetches flowing to both service hosts while host 1
is cut off from one master for a while. Checks that host 1 answers for that master's mailboxes that
the service is unavailable, and SMTP 451, once the store's 2 s have passed; that host 2 serves
every mailbox throughout, and host 1 the other masters' mailboxes, without waiting on the lost one,
claims of fresh mailboxes there included (only the cut-off master's own are refused); that host 1
serves the master's mailboxes again within seconds of the heal; and that every mail answered 250
is kept."""
import argparse
import collections
import http.client
import json
import shlex
import smtplib
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

GRANTED = "申请成功"
SERVED = {"获取邮件成功", "服务器还未收到邮件"}  # mails, or none yet
UNAVAILABLE = "服务暂时不可用，请稍后再试"
STORE_DEADLINE = 2.0  # how long the service waits for Redis before it answers unavailable
LOADED = 0.5  # what a busy machine may add to a wait
RECOVERY = 5.0  # from the heal until host 1 serves those mailboxes steadily
STEADY = 2.0  # served throughout this long after the heal counts as recovered

parser = argparse.ArgumentParser()
parser.add_argument("--ca", required=True)
parser.add_argument("--host", action="append", required=True, help="service host 1, then 2")
parser.add_argument("--master", action="append", required=True, help="ADDRESS=NAME,NAME...")
parser.add_argument("--cut-off", required=True, help="the master host 1 is cut off from")
parser.add_argument("--cut", required=True, help="the command that cuts host 1 off")
parser.add_argument("--heal", required=True, help="the command that heals it")
parser.add_argument("--seconds", type=float, default=10.0, help="how long host 1 is cut off")
args = parser.parse_args()

tls = ssl.create_default_context(cafile=args.ca)
boxes = {}  # address -> the master that holds it
for entry in args.master:
    master, names = entry.split("=")
    for name in names.split(","):
        boxes[f"{name}@lapse.test"] = master
addresses = sorted(boxes)
H1, H2 = args.host
KINDS = {"fetch": "fetch", "mail": "SMTP"}

# One request and how it was answered: the API's message, or the SMTP code that settled the mail.
Answer = collections.namedtuple("Answer", "kind host address outcome sent answered subject")
log = []
log_lock = threading.Lock()
stop = threading.Event()
cookies = {}


class Api(http.client.HTTPSConnection):
    """HTTPS to a host by its address, checked against the test certificate's name."""

    def __init__(self, host):
        super().__init__(host, 8443, timeout=10, context=tls)

    def connect(self):
        http.client.HTTPConnection.connect(self)
        self.sock = tls.wrap_socket(self.sock, server_hostname="localhost")


def post(conn, path, form, cookie=None):
    """The reply's JSON and its session cookie; once more, on a new connection, when the kept one
    was closed."""
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if cookie:
        headers["Cookie"] = f"lapse_session={cookie}"
    body = urllib.parse.urlencode(form)
    for attempt in (1, 2):
        try:
            conn.request("POST", path, body, headers)
            reply = conn.getresponse()
            data = reply.read()
            break
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
            conn.close()
            if attempt == 2:
                raise
    session = None
    for name, value in reply.getheaders():
        if name.lower() == "set-cookie" and value.startswith("lapse_session="):
            session = value.split(";")[0].split("=", 1)[1]
    return json.loads(data), session


def record(*fields):
    with log_lock:
        log.append(Answer(*fields))


def snapshot():
    with log_lock:
        return list(log)


def fetcher(host, offset):
    conn = Api(host)
    for i in range(offset, 10**9):
        if stop.is_set():
            break
        address = addresses[i % len(addresses)]
        sent = time.monotonic()
        try:
            reply, _ = post(conn, "/api/email_get", {"email": address}, cookies[address])
            outcome = reply.get("msg")
        except Exception as e:  # any failure is a finding
            conn.close()
            outcome = f"error: {e!r}"
        record("fetch", host, address, outcome, sent, time.monotonic(), None)
        time.sleep(0.02)
    conn.close()


def mail_one(host, address, subject):
    """The reply that settled the mail: RCPT's when it refused, else the message's."""
    message = (f"From: sender@client.test\r\nTo: {address}\r\nSubject: {subject}\r\n"
               f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime())}\r\n\r\n"
               f"{subject}\r\n")
    with smtplib.SMTP(host, 2525, local_hostname="client.test", timeout=10) as s:
        s.ehlo()
        s.mail("sender@client.test")
        code, _ = s.rcpt(address)
        if code == 250:
            try:
                code, _ = s.data(message.encode())
            except smtplib.SMTPDataError as e:
                code = e.smtp_code
    return code


def sender(host, number):
    for i in range(10**9):
        if stop.is_set():
            break
        address = addresses[(i + number) % len(addresses)]
        subject = f"{host} sender {number} mail {i}"
        sent = time.monotonic()
        try:
            outcome = mail_one(host, address, subject)
        except Exception as e:  # any failure is a finding
            outcome = f"error: {e!r}"
        record("mail", host, address, outcome, sent, time.monotonic(), subject)
        time.sleep(0.02)


def served(a):
    return a.outcome in SERVED or a.outcome == 250


def unavailable(a):
    return a.outcome == UNAVAILABLE or a.outcome == 451


def cut_off(a):
    """One of host 1's answers for the mailboxes of the master it is cut off from."""
    return a.host == H1 and boxes[a.address] == args.cut_off


def seconds(value):
    return "never" if value is None else f"{value:.2f} s"


def within(limit, condition):
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def run(command):
    subprocess.run(shlex.split(command), check=True, timeout=10)


def all_flowing():
    """Every mailbox served, and taking mail, on both hosts."""
    seen = {(a.kind, a.host, a.address) for a in snapshot() if served(a)}
    return all((k, h, a) in seen for k in KINDS for h in (H1, H2) for a in addresses)


def recovered(heal_at):
    """When host 1 served the cut-off master's mailboxes from on, if it did: its first answer
    served after the last one that was not, since the heal."""
    later = [a for a in snapshot() if cut_off(a) and a.answered > heal_at]
    last_refusal = max((a.answered for a in later if not served(a)), default=heal_at)
    after = [a.answered for a in later if served(a) and a.answered > last_refusal]
    return min(after) if after else None


# ---- Claims through host 1 while it is cut off: fresh names on every master, each from a new
# session (whose count lands on any master), one every CLAIM_EVERY seconds; a healthy master's are
# granted, since a count whose master is away is kept by the process meanwhile, and only the cut-off
# master's own are refused.
CLAIM_EVERY = 0.3
claims = []  # (address, its master, the reply's message, seconds taken)
claims_stop = threading.Event()


def key_slot(key):
    """Redis Cluster's slot of a key: CRC16 (XMODEM) of its hash tag, or of the whole key."""
    start = key.find("{")
    end = key.find("}", start + 1)
    if start >= 0 and end > start + 1:
        key = key[start + 1:end]
    crc = 0
    for byte in key.encode():
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc % 16384


def slot_masters():
    """Each master's address by its slot ranges, as the cut-off master tells them."""
    nodes = subprocess.run(["redis-cli", "-h", args.cut_off, "CLUSTER", "NODES"],
                           capture_output=True, text=True, timeout=10, check=True).stdout
    ranges = []
    for line in nodes.splitlines():
        fields = line.split()
        if "master" in fields[2]:
            for r in fields[8:]:
                first, _, last = r.partition("-")
                if first.isdigit():
                    ranges.append((int(first), int(last or first), fields[1].split(":")[0]))
    return ranges


def master_of(address, ranges):
    slot = key_slot(f"lapse:{{{address}}}:box")
    return next(m for first, last, m in ranges if first <= slot <= last)


def claimer():
    ranges = slot_masters()
    for i in range(10**6):
        if claims_stop.wait(CLAIM_EVERY):
            break
        name = f"during{i}"
        address = f"{name}@lapse.test"
        conn = Api(H1)
        sent = time.monotonic()
        try:
            reply, _ = post(conn, "/api/email_apply", {"email_name": name, "site": "@lapse.test"})
            outcome = reply.get("msg")
        except Exception as e:  # any failure is a finding
            outcome = f"error: {e!r}"
        conn.close()
        claims.append((address, master_of(address, ranges), outcome, time.monotonic() - sent))


def check_claims():
    theirs = [c for c in claims if c[1] == args.cut_off]
    others = [c for c in claims if c[1] != args.cut_off]
    for address, master, outcome, took in claims:
        expected = UNAVAILABLE if master == args.cut_off else GRANTED
        check(outcome == expected, f"host 1 cut off: the claim of {address} on {master} "
                                   f"answered {outcome!r} after {took:.2f} s")
    check(theirs and others, f"host 1 cut off: {len(others)} claims of the other masters' "
                             f"mailboxes and {len(theirs)} of the cut-off master's made")
    slowest = max((c[3] for c in others), default=0)
    print(f"  claims through host 1 while cut off: {sum(c[2] == GRANTED for c in others)} of "
          f"{len(others)} for the other masters granted (the slowest {slowest:.2f} s), "
          f"{sum(c[2] == UNAVAILABLE for c in theirs)} of {len(theirs)} for its own unavailable")


# Each mailbox claimed through host 1 by a session of its own: a session holds only a few.
claiming = Api(H1)
for address in addresses:
    reply, cookies[address] = post(claiming, "/api/email_apply",
                                   {"email_name": address.split("@")[0], "site": "@lapse.test"})
    if reply.get("msg") != GRANTED or not cookies[address]:
        sys.exit(f"FAIL: claiming {address} through host 1 answered {reply}")
claiming.close()
print(f"{len(addresses)} mailboxes claimed through host 1, "
      + ", ".join(f"{sum(boxes[a] == m for a in addresses)} on {m}"
                  for m in sorted(set(boxes.values())))
      + f"; host 1 to be cut off from {args.cut_off}")

threads = [threading.Thread(target=fetcher, args=(h, k)) for h in (H1, H2) for k in (0, 4)]
threads += [threading.Thread(target=sender, args=(h, k)) for h in (H1, H2) for k in range(3)]
for t in threads:
    t.start()
try:
    flowing = within(30, all_flowing)
    if flowing:
        time.sleep(1)
        cut_at = time.monotonic()
        run(args.cut)
        cut_done = time.monotonic()
        claiming_meanwhile = threading.Thread(target=claimer)
        claiming_meanwhile.start()
        time.sleep(max(0.0, cut_at + args.seconds - time.monotonic()))
        claims_stop.set()
        claiming_meanwhile.join(timeout=30)
        heal_at = time.monotonic()
        run(args.heal)
        within(RECOVERY + STEADY + 5,
               lambda: (recovered(heal_at) or float("inf")) + STEADY <= time.monotonic())
finally:
    stop.set()
    for t in threads:
        t.join(timeout=30)
if any(t.is_alive() for t in threads):
    sys.exit("FAIL: a client thread did not end")
if not flowing:
    sys.exit("FAIL: not every mailbox was served and took mail on both hosts within 30 s")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def told(a):
    return (f"{KINDS[a.kind]} of {a.address} answered {a.outcome!r} "
            f"{a.answered - cut_at:+.2f} s from the cut")


answers = snapshot()
for a in answers:
    check(served(a) or unavailable(a), f"{a.host}: {told(a)}")
# Host 2, and host 1 for the other masters: served throughout, each answer without waiting on the
# lost master, and every mailbox served and taking mail while host 1 was cut off.
others = [a for a in answers if not cut_off(a)]
for a in others:
    side = "host 2" if a.host == H2 else f"host 1, for a mailbox on {boxes[a.address]}"
    check(served(a), f"{side}: {told(a)}")
meanwhile = [a for a in others if cut_done < a.sent and a.answered < heal_at]
for host in (H1, H2):
    for address in addresses:
        if host == H1 and boxes[address] == args.cut_off:
            continue
        for kind in KINDS:
            check(any(a.host == host and a.address == address and a.kind == kind and served(a)
                      for a in meanwhile),
                  f"{host} served no {KINDS[kind]} of {address} while host 1 was cut off")
others_slowest = max((a.answered - a.sent for a in meanwhile), default=0)
check(others_slowest < STORE_DEADLINE - LOADED,
      f"an answer for a master that was not cut off took {others_slowest:.2f} s meanwhile")
# Host 1, for the cut-off master: served before; unavailable for whatever it was asked after the
# cut took hold, the first such answer and each answer within the store's deadline; served again
# after the heal.
theirs = [a for a in answers if cut_off(a)]
for a in theirs:
    if a.answered < cut_at:
        check(served(a), f"host 1 before the cut: {told(a)}")
    elif a.sent > cut_done and a.answered < heal_at:
        check(unavailable(a), f"host 1 cut off: {told(a)}")
first_refusal = {}
for kind, refusal in (("fetch", "the unavailable message"), ("mail", "451")):
    first = min((a.answered for a in theirs
                 if a.kind == kind and a.answered > cut_at and unavailable(a)), default=None)
    if check(first is not None, f"host 1 never answered {refusal} to {KINDS[kind]} while cut off"):
        first_refusal[kind] = first - cut_at
        check(first_refusal[kind] <= STORE_DEADLINE + LOADED,
              f"host 1 answered {refusal} to {KINDS[kind]} only {first_refusal[kind]:.2f} s "
              "after the cut")
slowest = max((a.answered - a.sent for a in theirs if cut_at < a.answered < heal_at), default=0)
check(slowest <= STORE_DEADLINE + LOADED, f"an answer of host 1 took {slowest:.2f} s while cut off")
back = recovered(heal_at)
since = None if back is None else back - heal_at
check(since is not None and since <= RECOVERY,
      f"host 1 did not serve {args.cut_off}'s mailboxes steadily within {RECOVERY:.0f} s of the "
      f"heal (from {seconds(since)} on)")
first_served = {k: min((a.answered - heal_at for a in theirs
                        if a.kind == k and a.answered > heal_at and served(a)), default=None)
                for k in KINDS}

# Every mail answered 250 is kept, as each host serves it.
kept = {}
for host in (H1, H2):
    conn = Api(host)
    for address in addresses:
        reply = post(conn, "/api/email_get", {"email": address}, cookies[address])[0]
        check(reply.get("msg") in SERVED, f"{host}: the last fetch of {address} answered {reply}")
        kept[host, address] = {m.get("subject") for m in reply.get("data") or []}
    conn.close()
mails = [a for a in answers if a.kind == "mail"]
stored = [a for a in mails if a.outcome == 250]
lost = [a for a in stored if any(a.subject not in kept[h, a.address] for h in (H1, H2))]
for a in lost[:10]:
    check(False, f"{a.subject!r} to {a.address} answered 250 {a.answered - cut_at:+.2f} s from "
                 "the cut, and lost")
check(not lost, f"{len(lost)} mails answered 250 and lost")

fetches = [a for a in answers if a.kind == "fetch"]
print(f"host 1 cut off from {args.cut_off} for {heal_at - cut_at:.1f} s (nft took "
      f"{(cut_done - cut_at) * 1000:.0f} ms):")
print(f"  host 1, for its mailboxes: unavailable {seconds(first_refusal.get('fetch'))} after the "
      f"cut (fetch), 451 after {seconds(first_refusal.get('mail'))} (SMTP); its slowest answer "
      f"{slowest:.2f} s")
print(f"  host 2, and host 1 for the other masters: served throughout, the slowest answer "
      f"{others_slowest:.2f} s")
print(f"  after the heal: host 1 served them again after {seconds(first_served['fetch'])} "
      f"(fetch), 250 after {seconds(first_served['mail'])} (SMTP), every answer served from "
      f"{seconds(since)} on")
print(f"  mails: {len(stored)} answered 250 ({sum(a.host == H1 for a in stored)} by host 1, "
      f"{sum(a.host == H2 for a in stored)} by host 2), "
      f"{sum(a.outcome == 451 for a in mails)} answered 451; lost {len(lost)}")
print(f"  fetches: {sum(served(a) for a in fetches)} served, "
      f"{sum(a.outcome == UNAVAILABLE for a in fetches)} unavailable")
check_claims()
for f in failures[:30]:
    print(f"FAIL: {f}")
if len(failures) > 30:
    print(f"FAIL: and {len(failures) - 30} more")
sys.exit(1 if failures else 0)
