#!/usr/bin/env python3
"""A real Prometheus scrapes the service every second while mails and fetches flow and its Redis
is stopped and started: its API finds the counters, and readiness falling and coming back;
promtool finds nothing to fault in a scrape."""
import json
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

binary, certs = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp()
processes = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, **kwargs):
    process = subprocess.Popen(args, **kwargs)
    processes.append(process)
    return process


def wait_for(what, check, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            found = check()
            if found:
                return found
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit(f"{what} did not come within {seconds} s")


redis_port = free_port()


def start_redis():
    process = start(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "",
                     "--appendonly", "no", "--dir", work], stdout=subprocess.DEVNULL)
    wait_for("redis-server", lambda: socket.create_connection(("127.0.0.1", redis_port), 1))
    return process


def query(expression):
    """The value of an instant query, or None when it has no result."""
    url = f"http://127.0.0.1:{prom_port}/api/v1/query?" + urllib.parse.urlencode(
        {"query": expression})
    result = json.load(urllib.request.urlopen(url, timeout=5))["data"]["result"]
    return float(result[0]["value"][1]) if result else None


context = ssl.create_default_context(cafile=f"{certs}/ca.pem")


def api(path, form, cookie=""):
    with socket.create_connection(("127.0.0.1", api_port), timeout=10) as raw, \
            context.wrap_socket(raw, server_hostname="localhost") as tls:
        body = form.encode()
        tls.sendall(f"POST {path} HTTP/1.1\r\nHost: localhost\r\nCookie: {cookie}\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        reply = tls.recv(65536).decode("utf-8", "replace")
        found = re.search(r"Set-Cookie: ([^;]+)", reply)
        return reply, found.group(1) if found else cookie


def mail():
    with socket.create_connection(("127.0.0.1", smtp_port), timeout=10) as s:
        replies = s.makefile("rb")
        replies.readline()
        s.sendall(b"HELO me\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<watched@lapse.localhost>\r\n"
                  b"DATA\r\nSubject: hi\r\n\r\nhello\r\n.\r\nQUIT\r\n")
        return [replies.readline() for _ in range(5)][-1]


failures = []
try:
    redis = start_redis()
    metrics_port, prom_port = free_port(), free_port()
    log = open(f"{work}/service.log", "w+")
    start([binary, "--api", "127.0.0.1:0", "--smtp", "127.0.0.1:0", "--threads", "2",
           "--cert", f"{certs}/server.pem", "--key", f"{certs}/server.key",
           "--store", f"redis://127.0.0.1:{redis_port}", "--metrics", f"127.0.0.1:{metrics_port}"],
          stderr=log)
    ports = wait_for("the service", lambda: re.search(
        r"https://127\.0\.0\.1:(\d+), SMTP on 127\.0\.0\.1:(\d+)", open(log.name).read()))
    api_port, smtp_port = int(ports.group(1)), int(ports.group(2))
    with open(f"{work}/prometheus.yml", "w") as cfg:
        cfg.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: lapsemail
    static_configs:
      - targets: ['127.0.0.1:{metrics_port}']
""")
    start(["prometheus", f"--config.file={work}/prometheus.yml", f"--storage.tsdb.path={work}/tsdb",
           f"--web.listen-address=127.0.0.1:{prom_port}"],
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("Prometheus's first scrape", lambda: query('up{job="lapsemail"}') == 1)

    _, cookie = api("/api/email_apply", "email_name=watched&site=%40lapse.localhost")
    for _ in range(5):
        mail()
        api("/api/email_get", "email=watched%40lapse.localhost", cookie)
    wait_for("the stored mails in Prometheus",
             lambda: (query('lapsemail_smtp_transactions_total{outcome="stored"}') or 0) >= 5)
    wait_for("the fetches in Prometheus",
             lambda: (query('lapsemail_api_requests_total{request="fetch",answer="mails"}') or 0) >= 5)
    if query("lapsemail_ready") != 1:
        failures.append("not ready with its Redis up")

    redis.kill()
    redis.wait()
    mail()  # answered 451 while the store is away
    wait_for("readiness falling in Prometheus", lambda: query("lapsemail_ready") == 0)
    wait_for("unavailable store calls in Prometheus", lambda: (query(
        'sum(lapsemail_store_calls_total{outcome="unavailable"})') or 0) > 0)
    start_redis()
    wait_for("readiness back in Prometheus", lambda: query("lapsemail_ready") == 1, 30)
    if query('histogram_quantile(0.99, sum by (le) (rate(lapsemail_store_call_seconds_bucket[30s])))') \
            is None:
        failures.append("no store latency histogram in Prometheus")

    if query('lapsemail_build_info{version=~"[0-9]+[.][0-9]+[.][0-9]+"}') != 1:
        failures.append("no lapsemail_build_info with its version in Prometheus")
    started = query("process_start_time_seconds")
    if started is None or not time.time() - 600 < started <= time.time():
        failures.append(f"process_start_time_seconds is {started}, not within the test's run")

    scrape = urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=5).read()
    checked = subprocess.run(["promtool", "check", "metrics"], input=scrape, capture_output=True)
    if checked.returncode != 0 or checked.stdout.strip() or checked.stderr.strip():
        failures.append("promtool check metrics: "
                        + (checked.stdout + checked.stderr).decode().strip())
finally:
    for process in reversed(processes):
        process.kill()
        process.wait()
    shutil.rmtree(work, ignore_errors=True)
if failures:
    sys.exit("\n".join(failures))
print("Prometheus saw the mails, the fetches, and readiness fall and come back with Redis")
