"""A claim's latency and round trips to the store across delayed links: a Redis Cluster of three
masters (and a replica each with --store-replicas 1) whose clients reach every node through a
proxy that holds each chunk a fixed time each way (the nodes announce the proxy's port, so the
service's links and the replicas' go through it). Each claim comes from a public client of a /24 of
its own (a loopback source address outside --own-networks), on a connection made beforehand, so
that its session's, its address's and its network's counts land on any master. Round trips are the
slope of the median claim's time over the round trip added to each link. Then, with no delay, the
commands the service sends per claim, per fetch and per mail delivered, from MONITOR on every
master, less what it sends while idle (its totals' readings).
Usage: python3 bench/claim_trips.py BUILD_DIR [CLAIMS]. Table rows on stdout."""
import os
import queue
import re
import shutil
import smtplib
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import raw_https  # noqa: E402
from ports import Ports  # noqa: E402

build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ''
service_bin = os.path.join(build, 'service', 'lapsemail-service')
pki = os.path.join(build, 'pki')
delays_ms = (0, 0.25, 1)
processes = []


def start(args, **kwargs):
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kwargs)
    processes.append(p)
    return p


def end_all():
    for p in reversed(processes):
        p.kill()
        p.wait()
    processes.clear()


def delayed_proxy(listen, target, delay):
    """Forwards every connection to `target`, each chunk sent `delay` seconds after it came."""
    server = socket.create_server(('127.0.0.1', listen))

    def pump(source, sink):
        held = queue.Queue()

        def send():
            while (item := held.get())[1]:
                wait = item[0] - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    sink.sendall(item[1])
                except OSError:
                    return
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        threading.Thread(target=send, daemon=True).start()
        while True:
            try:
                data = source.recv(1 << 16)
            except OSError:
                data = b''
            held.put((time.monotonic() + delay, data))
            if not data:
                return

    while True:
        near, _ = server.accept()
        far = socket.create_connection(('127.0.0.1', target))
        for s in (near, far):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=pump, args=(near, far), daemon=True).start()
        threading.Thread(target=pump, args=(far, near), daemon=True).start()


def cli(port, *args):
    return subprocess.run(['redis-cli', '-p', str(port), *args], capture_output=True, text=True,
                          timeout=30).stdout.strip()


def cluster(ports, work, replicas, delay):
    """Nodes on their own ports, each announcing its proxy's; the masters' proxy ports."""
    nodes = 3 * (1 + replicas)
    real = [ports.take() for _ in range(nodes)]
    proxied = [ports.take() for _ in range(nodes)]
    for own, seen in zip(real, proxied):
        os.makedirs(f'{work}/{own}', exist_ok=True)
        start(['redis-server', '--port', str(own), '--bind', '127.0.0.1', '--save', '',
               '--appendonly', 'no', '--dir', f'{work}/{own}', '--cluster-enabled', 'yes',
               '--cluster-announce-ip', '127.0.0.1', '--cluster-announce-port', str(seen),
               '--cluster-announce-bus-port', str(own + 10000)],
              stdout=subprocess.DEVNULL)
        start([sys.executable, __file__, '--proxy', str(seen), str(own), str(delay)])
    for own in real:
        while cli(own, 'PING') != 'PONG':
            time.sleep(0.05)
    made = subprocess.run(['redis-cli', '--cluster', 'create',
                           *[f'127.0.0.1:{p}' for p in real], '--cluster-replicas', str(replicas),
                           '--cluster-yes'], capture_output=True, text=True, timeout=60)
    if made.returncode:
        sys.exit(f'the Cluster was not made: {made.stdout}{made.stderr}')
    while not all('cluster_state:ok' in cli(p, 'CLUSTER', 'INFO') for p in real):
        time.sleep(0.1)
    if replicas:
        while any('master_link_status:up' not in cli(p, 'INFO', 'replication')
                  for p in real if cli(p, 'ROLE').startswith('slave')):
            time.sleep(0.1)
    return [p for p in real if cli(p, 'ROLE').startswith('master')], proxied[0]


def service(ports, work, seed, replicas, own_networks='10.255.255.0/24'):
    api, smtp = ports.take(), ports.take()
    log = open(f'{work}/service-{api}.log', 'w')
    start([service_bin, '--api', f'127.0.0.1:{api}', '--smtp', f'127.0.0.1:{smtp}',
           '--threads', '2', '--store', f'redis://127.0.0.1:{seed}', '--cert',
           f'{pki}/server.pem', '--key', f'{pki}/server.key', '--domain', 'lapse.test',
           '--own-networks', own_networks, '--store-replicas', str(replicas),
           '--mailboxes', '1000000'], stderr=log)
    while 'API on https://' not in open(log.name).read():
        time.sleep(0.05)
    return api, smtp


def tls_context():
    context = ssl.create_default_context(cafile=f'{pki}/ca.pem')
    context.check_hostname = False
    return context


def timed_claims(api, count, first, sources=None):
    """Each claim's seconds, from a client of a /24 of its own, and each mailbox's cookie."""
    context, times, cookies = tls_context(), [], {}
    for i in range(first, first + count):
        source = sources(i) if sources else f'127.{10 + i // 250}.{i % 250}.1'
        tls = raw_https.connect(context, api, source)
        name = f'trip{i}'
        request = raw_https.post('/api/email_apply', f'email_name={name}&site=%40lapse.test')
        began = time.perf_counter()
        tls.sendall(request)
        head, body = raw_https.reply(tls)
        times.append(time.perf_counter() - began)
        if '申请成功'.encode() not in body:
            sys.exit(f'claim of {name} from {source}: {body.decode(errors="replace")}')
        cookie = [line.split(':', 1)[1].split(';')[0].strip() for line in head.split('\r\n')
                  if line.lower().startswith('set-cookie:')]
        cookies[f'{name}@lapse.test'] = (source, cookie[0] if cookie else None)
        tls.close()
    return times, cookies


def monitored(masters, act):
    """The commands the service sent the masters while `act` ran, scripts' own calls left out."""
    watchers = []
    for port in masters:
        s = socket.create_connection(('127.0.0.1', port))
        s.sendall(b'MONITOR\r\n')
        watchers.append(s)
    time.sleep(0.3)
    act()
    time.sleep(0.3)
    sent = []
    for s in watchers:
        s.setblocking(False)
        seen = b''
        try:
            while chunk := s.recv(1 << 20):
                seen += chunk
        except BlockingIOError:
            pass
        s.close()
        sent += [line for line in seen.decode(errors='replace').split('\r\n')
                 if re.match(r'\+[0-9.]+ \[\d+ [^\]]+\] "', line) and ' lua]' not in line]
    return sent


def first_argument(line):
    quoted = line.split('"')
    return quoted[3] if len(quoted) > 3 else ''


def commands_per_operation(masters, api, smtp, mailboxes):
    """Per claim, fetch and delivery, less the totals' readings (the scripts seen while idle)."""
    background = {first_argument(line) for line in monitored(masters, lambda: time.sleep(2.5))
                  if '"EVALSHA"' in line}
    context = tls_context()

    def fetch_all():
        for address, (source, cookie) in mailboxes.items():
            tls = raw_https.connect(context, api, source)
            tls.sendall(raw_https.post('/api/email_get', f'email={address}', cookie))
            raw_https.reply(tls)
            tls.close()

    def deliver_all():
        with smtplib.SMTP('127.0.0.1', smtp, source_address=('127.0.0.1', 0)) as s:
            for address in mailboxes:
                refused = s.sendmail('a@example.com', [address],
                                     'Subject: s\r\n\r\n' + 'x' * 2000 + '\r\n')
                if refused:
                    sys.exit(f'mail to {address} refused: {refused}')

    count = len(mailboxes)
    acts = {'claim': lambda: timed_claims(api, count, 5000), 'fetch': fetch_all,
            'mail': deliver_all}
    figures = {}
    for what, act in acts.items():
        sent = monitored(masters, act)
        figures[what] = sum(1 for line in sent if first_argument(line) not in background) / count
    return figures


def main():
    claims = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    ports = Ports(22000, 22399)
    rows = {}
    for replicas in (0, 1):
        medians = {}
        for delay in delays_ms:
            work = tempfile.mkdtemp()
            try:
                masters, seed = cluster(ports, work, replicas, delay / 1000)
                api, smtp = service(ports, work, seed, replicas)
                timed_claims(api, 20, 0)  # links and scripts made
                times, mailboxes = timed_claims(api, claims, 100)
                medians[delay] = statistics.median(times)
                rows[(replicas, delay)] = (medians[delay], sorted(times)[int(len(times) * .99)])
                if replicas == 0 and delay == 0:
                    commands = commands_per_operation(masters, api, smtp,
                                                      dict(list(mailboxes.items())[:100]))
            finally:
                end_all()
                shutil.rmtree(work, ignore_errors=True)
        slope = (medians[1] - medians[0]) / 0.002  # a round trip adds 2 ms at 1 ms each way
        for delay in delays_ms:
            median, p99 = rows[(replicas, delay)]
            print(f'| public claim, --store-replicas {replicas}, {delay} ms each way to every '
                  f'node | - | median {median * 1000:.2f} ms, p99 {p99 * 1000:.2f} ms | '
                  f'{claims} claims in turn; {slope:.2f} round trips in sequence (the median\'s '
                  'slope from 0 to 1 ms) |')
    print(f'| store commands per operation, 3 masters | - | claim {commands["claim"]:.2f}, '
          f'fetch {commands["fetch"]:.2f}, mail {commands["mail"]:.2f} | from MONITOR on every '
          'master, the scripts\' own calls and the totals\' readings once a second left out |')


if __name__ == '__main__':
    if sys.argv[1] == '--proxy':
        delayed_proxy(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    else:
        try:
            main()
        finally:
            end_all()
