#!/usr/bin/env python3
"""The service's peak memory while many clients ask for a large fetch reply and read nothing.

Starts the service with loopback counted as strangers (--own-networks 192.0.2.0/24), claims one
address, sends it mails that make a fetch reply of about 3 MiB, then opens CONNECTIONS TLS
connections spread over ADDRESSES loopback sources (127.0.0.2 and up), each with a small receive
buffer, each asking for that reply and reading nothing. After HOLD seconds it prints the service's
peak resident memory (VmHWM) and what
the kernel holds in TCP buffers (the replies in the send queues, which a cgroup's memory limit
counts too), what the connections were answered once they read, and the time a
fresh apply from another address took meanwhile. Loopback only (ports 20800-20899); it ends within two minutes.

  unread_replies.py SERVICE PKI_DIR [--connections 400] [--addresses 20] [--hold 5]
                    [-- extra service options, e.g. --replying-bytes 4G]
"""
import argparse
import json
import re
import signal
import smtplib
import ssl
import subprocess
import sys
import time

import raw_https
from ports import Ports
from raw_https import connect, post

DOMAIN = 'lapse.localhost'
PORTS = Ports(20800, 20899)  # this script's own, on loopback


def reply(tls):
    """One HTTP reply: its head and its JSON body."""
    head, body = raw_https.reply(tls)
    return head, json.loads(body)


def status(pid, field):
    with open(f'/proc/{pid}/status') as f:
        return int(next(line for line in f if line.startswith(field + ':')).split()[1])


def tcp_pages():
    """Pages the kernel holds for all TCP sockets: the replies in the send queues are there."""
    with open('/proc/net/sockstat') as f:
        return int(re.search(r'^TCP:.* mem (\d+)', f.read(), re.M).group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('service')
    parser.add_argument('pki')
    parser.add_argument('--connections', type=int, default=400)
    parser.add_argument('--addresses', type=int, default=20)
    parser.add_argument('--hold', type=float, default=5)
    signal.alarm(120)  # bounded, whatever the service does
    given = sys.argv[1:] + ['--']
    args = parser.parse_args(given[:given.index('--')])
    args.extra = given[given.index('--') + 1:-1]
    api, smtp = PORTS.take(), PORTS.take()
    service = subprocess.Popen(
        [args.service, '--api', f'127.0.0.1:{api}', '--smtp', f'127.0.0.1:{smtp}', '--domain',
         DOMAIN, '--cert', f'{args.pki}/server.pem', '--key', f'{args.pki}/server.key',
         '--own-networks', '192.0.2.0/24', '--address-mailboxes', '100000'] + args.extra,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        context = ssl.create_default_context(cafile=f'{args.pki}/ca.pem')
        deadline = time.monotonic() + 10
        while True:
            try:
                owner = connect(context, api, '127.0.0.2')
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        owner.sendall(post('/api/email_apply', f'email_name=big&site=%40{DOMAIN}'))
        head, granted = reply(owner)
        cookie = re.search(r'Set-Cookie: ([^;]+)', head).group(1)
        with smtplib.SMTP('127.0.0.1', smtp, timeout=10) as mta:
            for i in range(3):  # three bodies of a little under the 1 MiB served of each
                mta.sendmail('a@example.com', [f'big@{DOMAIN}'],
                             f'Subject: big {i}\r\n\r\n' + ('x' * 76 + '\r\n') * 13000)
        owner.sendall(post('/api/email_get', f'email=big%40{DOMAIN}', cookie))
        size = len(json.dumps(reply(owner)[1], ensure_ascii=False).encode())
        base = status(service.pid, 'VmRSS')

        fetch = post('/api/email_get', f'email=big%40{DOMAIN}', cookie)
        held = []
        for i in range(args.connections):
            tls = connect(context, api, f'127.0.0.{2 + i % args.addresses}', 16384)
            tls.sendall(fetch)
            held.append(tls)
        start = time.monotonic()
        probe = connect(context, api, f'127.0.0.{2 + args.addresses}')
        probe.sendall(post('/api/email_apply', f'email_name=probe&site=%40{DOMAIN}'))
        probe_msg = reply(probe)[1]['msg']
        probe_time = time.monotonic() - start
        time.sleep(args.hold)
        peak, now = status(service.pid, 'VmHWM'), status(service.pid, 'VmRSS')
        queued = tcp_pages() * 4096 / 2**20
        answers, reading = {}, time.monotonic() + 30
        for tls in held:
            try:
                tls.settimeout(max(0.1, reading - time.monotonic()))
                msg = reply(tls)[1]['msg']
            except (OSError, ValueError, SystemExit):
                msg = 'not read in 30 s'
            answers[msg] = answers.get(msg, 0) + 1
            tls.close()
        print(f'| {args.connections} connections from {args.addresses} addresses asking for a '
              f'{size / 2**20:.1f} MiB reply, reading nothing {" ".join(args.extra)} | '
              f'peak RSS {peak / 1024:.0f} MiB (at rest {base / 1024:.0f} MiB, '
              f'after {args.hold:.0f} s {now / 1024:.0f} MiB); the kernel\'s TCP buffers {queued:.0f} MiB '
              '| answers once read: '
              + ', '.join(f'{n} {m}' for m, n in sorted(answers.items()))
              + f' | fresh apply meanwhile: {probe_msg} in {probe_time * 1000:.0f} ms |')
    finally:
        service.terminate()
        service.wait(10)


if __name__ == '__main__':
    main()
