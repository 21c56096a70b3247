#!/usr/bin/env python3
"""Hostile inputs tried from outside against one built service binary, on loopback only (ports 20900-20999), each
printing what it cost the service: its answer, its time, its peak memory, whether it lived.
   hostile_inputs.py SERVICE-BINARY CERTS-DIR trailer|extension|nul|parts|network|log|small
Run it against two builds to compare them."""
import os, re, resource, signal, socket, ssl, subprocess, sys, tempfile, time
binary, certs, case = sys.argv[1], sys.argv[2], sys.argv[3]
extra = sys.argv[4:]

from ports import Ports
ports = Ports(20900, 20999)  # this script's own, on loopback

def start(args=()):
    log = tempfile.NamedTemporaryFile("w+", delete=False)
    svc = subprocess.Popen([binary, "--api", "127.0.0.1:%d" % ports.take(), "--smtp", "127.0.0.1:%d" % ports.take(), "--threads", "2",
        "--cert", f"{certs}/server.pem", "--key", f"{certs}/server.key", *args],
        stderr=log, text=True, errors="replace")
    svc.log = log.name
    for _ in range(100):
        time.sleep(0.05)
        m = re.search(r"https://127.0.0.1:(\d+), SMTP on 127.0.0.1:(\d+)", open(log.name).read())
        if m: break
    if not m:
        print("did not start:", open(log.name).read()[:200]); sys.exit(0)
    return svc, int(m.group(1)), int(m.group(2))

ctx = ssl.create_default_context(cafile=f"{certs}/ca.pem")
def tls(port, source="127.0.0.1"):
    raw = socket.socket(); raw.settimeout(60); raw.bind((source, 0)); raw.connect(("127.0.0.1", port))
    return ctx.wrap_socket(raw, server_hostname="localhost")
def request(port, data, source="127.0.0.1"):
    t = time.monotonic()
    try:
        with tls(port, source) as s:
            if isinstance(data, (bytes, bytearray)): data = [data]
            for piece in data: s.sendall(piece)
            got = s.recv(4096)
            return got.decode("utf-8", "replace"), time.monotonic() - t
    except Exception as e:
        return f"error {e!r}", time.monotonic() - t
def apply(port, name, source="127.0.0.1"):
    body = f"email_name={name}&site=%40lapse.localhost".encode()
    return request(port, b"POST /api/email_apply HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(body) + body, source)
def status(reply): return reply[0].split("\r\n")[0]
def alive(svc, port):
    r = apply(port, "alive%d" % int(time.time()*1000 % 100000))
    return svc.poll() is None and "申请成功" in r[0]
def rss(svc):
    for l in open(f"/proc/{svc.pid}/status"):
        if l.startswith("VmHWM"): return l.split()[1] + " kB peak"
def smtp_send(port, rcpt, message):
    s = socket.create_connection(("127.0.0.1", port), timeout=300); f = s.makefile("rb"); f.readline()
    s.sendall(b"HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<%s>\r\nDATA\r\n" % rcpt.encode())
    r = [f.readline() for _ in range(4)]
    if not r[3].startswith(b"354"): return r
    s.sendall(message + b"\r\n.\r\n"); return f.readline()

fetch = b"POST /api/email_get HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
form = b"14\r\nemail=x%40lapse.test\r\n"
if case == "trailer":
    svc, api, smtp = start()
    r = request(api, fetch + form + b"0\r\nX-T: " + b"a" * 70000 + b"\r\n\r\n")
    time.sleep(0.3)
    print("70 000-byte trailer field:", status(r) or r[0][:60], "| service alive:", alive(svc, api), "| exit:", svc.poll())
elif case == "extension":
    svc, api, smtp = start()
    big = 100 << 20
    def pieces():
        yield fetch + b"14;x="
        for _ in range(big // (1 << 20)): yield b"a" * (1 << 20)
        yield b"\r\nemail=x%40lapse.test\r\n0\r\n\r\n"
    r = request(api, pieces())
    print("100 MiB chunk extension:", status(r) or r[0][:60], "in %.1f s" % r[1], "| peak", rss(svc), "| alive:", alive(svc, api))
elif case in ("nul", "parts"):
    svc, api, smtp = start()
    apply(api, "demo")
    if case == "nul":
        mail = b"From: a@b\r\nSubject: " + b"\0" * (1 << 20) + b"\r\n\r\nhi"
    else:
        part = b"--p\r\nContent-Type: text/plain\r\n\r\nx\r\n"
        mail = b"From: a@b\r\nSubject: parts\r\nContent-Type: multipart/mixed; boundary=p\r\n\r\n" + part * 245000 + b"--p--"
    import threading
    res = {}
    def send(): t = time.monotonic(); res["r"] = smtp_send(smtp, "demo@lapse.localhost", mail); res["t"] = time.monotonic() - t
    th = threading.Thread(target=send); th.start(); time.sleep(0.3)
    c = apply(api, "fresh")
    th.join()
    print(f"{case} mail: answered {res['r'][:30]!r} after {res['t']:.2f} s; a claim meanwhile {c[1]*1000:.0f} ms; {rss(svc)}")
    if case == "nul":
        th = threading.Thread(target=send); th.start(); time.sleep(0.3)
        t = time.monotonic(); svc.send_signal(signal.SIGTERM)
        try: svc.wait(30); print(f"SIGTERM mid-read: ended after {time.monotonic()-t:.2f} s")
        except subprocess.TimeoutExpired: print("SIGTERM mid-read: still running after 30 s")
elif case == "network":
    svc, api, smtp = start(["--own-networks", "192.0.2.0/24", "--mailboxes", "2000"])
    granted = 0; t = time.monotonic()
    for host in range(1, 60):
        for i in range(50):
            if "申请成功" in apply(api, f"h{host}n{i}", f"127.0.1.{host}")[0]: granted += 1
    other = apply(api, "elsewhere", "127.0.2.1")
    said = other[0].split("\r\n\r\n")[-1]
    print(f"one /24 (59 hosts x 50 claims): {granted} granted in {time.monotonic()-t:.1f} s; another network's claim: {said}")
elif case == "log":
    svc, api, smtp = start()
    s = socket.create_connection(("127.0.0.1", smtp)); f = s.makefile("rb"); f.readline()
    s.sendall("HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<\"a\u2028b\u202ec\u2066d\u200de\"@lapse.localhost>\r\nQUIT\r\n".encode())
    time.sleep(0.3); svc.terminate(); svc.wait(); out = open(svc.log).read()
    line = [l for l in out.splitlines() if "refused mail" in l]
    print("log line:", ascii(line[0]) if line else out[-300:])
elif case == "small":
    svc, api, smtp = start()
    r = request(api, b"POST https://x/api/email_get HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\nemail=x%40lapse.test")
    print("absolute-form target:", status(r), r[0].split("\r\n\r\n")[-1][:40])
    p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", "--cacert", f"{certs}/ca.pem",
        "-H", "Expect: 100-continue", "--data-binary", "@-", f"https://localhost:{api}/api/email_get"],
        input=b"email=" + b"x" * 2000, capture_output=True)
    print("curl with Expect: 100-continue, 2 KB body: %s s" % p.stdout.decode())
    s = socket.create_connection(("127.0.0.1", smtp), timeout=3); f = s.makefile("rb"); f.readline()
    s.sendall(b"HELO me\r\n" + b"NOOP\r\n" * 100000); n = 0; t = time.monotonic(); last = b""
    while True:
        try: l = f.readline()
        except OSError: last = b"(still open 3 s after the last reply) " + last; break
        if not l: break
        n += 1; last = l
    print(f"100 000 NOOPs: {n} replies, the last {last!r}")
    svc.terminate()
    d = tempfile.mkdtemp(); fifo = os.path.join(d, "fifo"); os.mkfifo(fifo, 0o600)
    t = time.monotonic()
    p = subprocess.Popen([binary, "--api", "127.0.0.1:%d" % ports.take(), "--smtp", "127.0.0.1:%d" % ports.take(), "--cert", f"{certs}/server.pem", "--key", f"{certs}/server.key", "--session-key-file", fifo], stderr=subprocess.PIPE, text=True)
    try: p.wait(3); print("FIFO session key:", p.stderr.read().strip()[:120])
    except subprocess.TimeoutExpired: p.kill(); print("FIFO session key: start-up hangs (killed after 3 s)")
    key = os.path.join(d, "k.pem"); open(key, "w").write(open(f"{certs}/server.key").read()); os.chmod(key, 0o666)
    p = subprocess.Popen([binary, "--api", "127.0.0.1:%d" % ports.take(), "--smtp", "127.0.0.1:%d" % ports.take(), "--cert", f"{certs}/server.pem", "--key", key], stderr=subprocess.PIPE, text=True)
    try: p.wait(1); print("TLS key 0666:", p.stderr.read().strip()[:120])
    except subprocess.TimeoutExpired: p.kill(); print("TLS key 0666: accepted, the service runs")
try: svc.kill()
except Exception: pass
