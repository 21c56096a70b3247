#!/usr/bin/env python3
"""Whether one client address that asks for much and reads nothing leaves another one served.

Starts the service with loopback counted as strangers (--own-networks 192.0.2.0/24). The attacker
(127.0.1.2) claims a mailbox, mails itself a 7 MiB attachment and three bodies of a little under
1 MiB, then opens DOWNLOADS connections that ask for the attachment and FETCHES that fetch the
mailbox, each with a receive buffer of 4 KiB and reading nothing. Meanwhile a victim on another
network (127.0.2.3) fetches its own mailbox and downloads its own 100 KiB attachment ROUNDS times,
each within 5 s. Prints how many of the victim's fetches and downloads succeeded, how many of the
attacker's downloads were served, and the service's peak resident memory. Loopback only (ports
21000-21099); it ends within two minutes.

  stalled_downloads.py SERVICE PKI_DIR [--downloads 36] [--fetches 6] [--rounds 31]
                       [-- extra service options]
"""
import argparse
import base64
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
PORTS = Ports(21100, 21199)  # this script's own, on loopback
ATTACKER, VICTIM = '127.0.1.2', '127.0.2.3'


def get(path):
    return f'GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n'.encode()


def reply(tls):
    """One HTTP reply: its status, its head and its body."""
    head, body = raw_https.reply(tls)
    return int(head.split()[1]), head, body


def status_line(tls):
    data = b''
    while b'\r\n' not in data:
        data += tls.recv(512) or b'HTTP/1.1 0'
    return int(data.split()[1])


def with_attachment(to, size):
    encoded = base64.encodebytes(bytes(i * 7919 % 251 for i in range(size))).decode()
    return (f'To: {to}\r\nSubject: file\r\nMIME-Version: 1.0\r\n'
            'Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n'
            '\r\nsee the file\r\n--b\r\nContent-Type: application/pdf\r\n'
            'Content-Disposition: attachment; filename=a.pdf\r\n'
            'Content-Transfer-Encoding: base64\r\n\r\n'
            + encoded.replace('\n', '\r\n') + '--b--\r\n')


def claim(context, api, source, name):
    tls = connect(context, api, source)
    tls.sendall(post('/api/email_apply', f'email_name={name}&site=%40{DOMAIN}'))
    _, head, _ = reply(tls)
    return tls, re.search(r'Set-Cookie: ([^;]+)', head).group(1)


def link_of(tls, name, cookie):
    tls.sendall(post('/api/email_get', f'email={name}%40{DOMAIN}', cookie))
    mails = json.loads(reply(tls)[2])['data']
    return next(re.search(r'<a href="(/attachment/[^"]*)">', m['body']).group(1)
                for m in mails if '/attachment/' in m['body'])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('service')
    parser.add_argument('pki')
    parser.add_argument('--downloads', type=int, default=36)
    parser.add_argument('--fetches', type=int, default=6)
    parser.add_argument('--rounds', type=int, default=31)
    signal.alarm(120)  # bounded, whatever the service does
    given = sys.argv[1:] + ['--']
    args = parser.parse_args(given[:given.index('--')])
    extra = given[given.index('--') + 1:-1]
    api, smtp = PORTS.take(), PORTS.take()
    service = subprocess.Popen(
        [args.service, '--api', f'127.0.0.1:{api}', '--smtp', f'127.0.0.1:{smtp}', '--domain',
         DOMAIN, '--cert', f'{args.pki}/server.pem', '--key', f'{args.pki}/server.key',
         '--own-networks', '192.0.2.0/24'] + extra,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        context = ssl.create_default_context(cafile=f'{args.pki}/ca.pem')
        deadline = time.monotonic() + 10
        while True:
            try:
                owner, cookie = claim(context, api, ATTACKER, 'attacker')
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        victim, victim_cookie = claim(context, api, VICTIM, 'victim')
        with smtplib.SMTP('127.0.0.1', smtp, timeout=30) as mta:
            mta.sendmail('a@example.com', [f'attacker@{DOMAIN}'],
                         with_attachment(f'attacker@{DOMAIN}', 7 << 20))
            for i in range(3):
                mta.sendmail('a@example.com', [f'attacker@{DOMAIN}'],
                             f'Subject: big {i}\r\n\r\n' + ('x' * 76 + '\r\n') * 13000)
            mta.sendmail('a@example.com', [f'victim@{DOMAIN}'],
                         with_attachment(f'victim@{DOMAIN}', 100 << 10))
        attack_link = link_of(owner, 'attacker', cookie)
        victim_link = link_of(victim, 'victim', victim_cookie)

        held, served = [], 0
        for _ in range(args.downloads):
            tls = connect(context, api, ATTACKER, 4096)
            tls.sendall(get(attack_link))
            served += status_line(tls) == 200
            held.append(tls)
        for _ in range(args.fetches):
            tls = connect(context, api, ATTACKER, 4096)
            tls.sendall(post('/api/email_get', f'email=attacker%40{DOMAIN}', cookie))
            held.append(tls)

        fetched = downloaded = 0
        for _ in range(args.rounds):
            try:
                probe = connect(context, api, VICTIM, timeout=5)
                probe.sendall(post('/api/email_get', f'email=victim%40{DOMAIN}', victim_cookie))
                code, _, body = reply(probe)
                fetched += code == 200 and json.loads(body)['msg'] == '获取邮件成功'
                probe.sendall(get(victim_link))
                code, _, body = reply(probe)
                downloaded += code == 200 and len(body) == 100 << 10
                probe.close()
            except (OSError, SystemExit):
                pass
        with open(f'/proc/{service.pid}/status') as f:
            peak = next(int(l.split()[1]) for l in f if l.startswith('VmHWM:'))
        print(f'| {args.downloads} stalled downloads of one 7 MiB attachment and {args.fetches} '
              f'stalled fetches from one address | victim fetches {fetched}/{args.rounds}, '
              f'downloads {downloaded}/{args.rounds}; attacker downloads served '
              f'{served}/{args.downloads}; peak RSS {peak / 1024:.0f} MiB |')
        for tls in held:
            tls.close()
    finally:
        service.send_signal(signal.SIGTERM)
        service.wait(10)


if __name__ == '__main__':
    main()
