#!/usr/bin/env python3
"""The service's peak memory while hundreds of senders send it large messages at once.

Starts the service with loopback counted as strangers (--own-networks 192.0.2.0/24), claims one
address, then opens SENDERS SMTP sessions at once, spread over loopback sources so that no address
or network is past its session limit (20 addresses of each of 127.0.1-4.x, as many sessions each
as the limits allow), each sending one message of about SIZE megabytes: a short text and one
base64 attachment, the mail a user is sent with a large file. Prints one table row: the service's
peak resident memory (VmHWM) beside --receiving-bytes, whether it lived, and what SMTP answered.
Loopback only (ports 21000-21099); it ends within three minutes.

  intake_memory.py SERVICE PKI_DIR [--senders 400] [--size 9.5] [--one-by-one]
                   [-- extra service options, e.g. --receiving-bytes 12M]
"""
import argparse
import base64
import collections
import http.client
import os
import smtplib
import ssl
import subprocess
import sys
import threading
import time

from ports import Ports

DOMAIN = 'lapse.localhost'
PORTS = Ports(21000, 21099)  # this script's own, on loopback
NETWORKS, ADDRESSES = 4, 20  # sources: 127.0.N.M for N in 1..NETWORKS, M in 1..ADDRESSES


def peak_mib(pid):
    with open(f'/proc/{pid}/status') as status:
        for line in status:
            if line.startswith('VmHWM'):
                return int(line.split()[1]) / 1024
    return float('nan')


def message_of(megabytes):
    """A mail of about `megabytes` MB: a line of text and one attachment of random bytes."""
    encoded = int(megabytes * 1e6 * 76 / 78) - 600  # base64's lines and their CRLFs
    payload = base64.encodebytes(os.urandom(encoded * 3 // 4)).replace(b'\n', b'\r\n')
    return (b'From: sender@example.com\r\nTo: big@' + DOMAIN.encode() + b'\r\n'
            b'Subject: the file\r\nMIME-Version: 1.0\r\n'
            b'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
            b'--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe file is attached.\r\n'
            b'--b\r\nContent-Type: application/octet-stream\r\n'
            b'Content-Disposition: attachment; filename="data.bin"\r\n'
            b'Content-Transfer-Encoding: base64\r\n\r\n' + payload + b'--b--\r\n')


def claim(api, pki):
    tls = ssl.create_default_context(cafile=f'{pki}/ca.pem')
    for _ in range(100):
        try:
            c = http.client.HTTPSConnection('localhost', api, context=tls, timeout=10)
            c.request('POST', '/api/email_apply', f'email_name=big&site=%40{DOMAIN}',
                      {'Content-Type': 'application/x-www-form-urlencoded'})
            return c.getresponse().read()
        except OSError:
            time.sleep(0.05)
    sys.exit('the service did not start')


def main():
    args = argparse.ArgumentParser()
    args.add_argument('service')
    args.add_argument('pki')
    args.add_argument('--senders', type=int, default=400)
    args.add_argument('--size', type=float, default=9.5, help='megabytes a message')
    args.add_argument('--one-by-one', action='store_true',
                      help='each sender sends its message once the one before has sent all of its '
                      'own, without waiting for its answer: a queue filled faster than it is read')
    ours, extra = (sys.argv[1:], []) if '--' not in sys.argv else (
        sys.argv[1:sys.argv.index('--')], sys.argv[sys.argv.index('--') + 1:])
    a = args.parse_args(ours)
    a.extra = extra
    api, smtp = PORTS.take(), PORTS.take()
    service = subprocess.Popen([a.service, '--api', f'127.0.0.1:{api}', '--smtp',
                                f'127.0.0.1:{smtp}', '--own-networks', '192.0.2.0/24',
                                '--domain', DOMAIN, '--cert', f'{a.pki}/server.pem',
                                '--key', f'{a.pki}/server.key', *a.extra],
                               stderr=subprocess.DEVNULL)
    try:
        claim(api, a.pki)
        message = message_of(a.size)
        answers = collections.Counter()
        start = threading.Barrier(a.senders, timeout=60)

        sent = [threading.Event() for _ in range(a.senders + 1)]
        sent[0].set()

        def send(i):
            source = f'127.0.{1 + i % NETWORKS}.{1 + i // NETWORKS % ADDRESSES}'
            try:
                with smtplib.SMTP('127.0.0.1', smtp, timeout=120,
                                  source_address=(source, 0)) as s:
                    s.ehlo()
                    s.mail('sender@example.com')
                    s.rcpt(f'big@{DOMAIN}')
                    start.wait()
                    if s.docmd('DATA')[0] != 354:
                        raise smtplib.SMTPDataError(0, 'DATA refused')
                    if a.one_by_one:
                        sent[i].wait(120)
                    s.send(message + b'.\r\n')  # no line of it begins with a dot
                    sent[i + 1].set()
                    answers[str(s.getreply()[0])] += 1
            except (OSError, smtplib.SMTPException, threading.BrokenBarrierError) as e:
                sent[i + 1].set()
                answers[type(e).__name__] += 1

        senders = [threading.Thread(target=send, args=(i,)) for i in range(a.senders)]
        for s in senders:
            s.start()
        for s in senders:
            s.join(150)
        time.sleep(0.5)
        alive = service.poll() is None
        peak = peak_mib(service.pid) if alive else float('nan')
        options = ' '.join(a.extra) or 'the defaults'
        told = ', '.join(f'{code} x{n}' for code, n in sorted(answers.items()))
        how = 'one after another' if a.one_by_one else 'at once'
        print(f'| {a.senders} senders of {len(message) / 1e6:.1f} MB {how} over SMTP, '
              f'{options} | peak RSS within --receiving-bytes and the rest of the memory table | '
              f'peak RSS {peak:.0f} MiB | {"alive" if alive else "ended"}; answered {told} |')
    finally:
        service.terminate()
        service.wait(10)


if __name__ == '__main__':
    main()
