#!/usr/bin/env python3
"""What a kept attachment costs its store: the service's resident memory (the memory store) or
Redis's used_memory (INFO memory) before and after COUNT mails of one SIZE attachment each,
beside the same number of the same mails without it, so that the figure is the attachment's alone.

Starts the service (and, for --store redis, a redis-server of its own) on free loopback ports,
with room for every mail in one mailbox; warms the readers' memory up with a few such mails to
another mailbox first, so that what the threads keep after reading is not counted. Prints one row
for the memory table.

With --flood SECONDS (Redis only): --boxes mailboxes (one) at the default limits (or with
--store-bytes), mails of --files files of --size bytes each sent to them in turn for that long and
never fetched; prints what Redis holds (used_memory and keys) beside what the service counted, the
files key's time to live after the first mail, and the commands Redis ran for the renewing fetch
that follows.

  attachment_memory.py SERVICE PKI_DIR [--store memory|redis] [--count 1000] [--size 102400]
  attachment_memory.py SERVICE PKI_DIR --store redis --flood 64 --files 990 --size 1
      [--boxes 12 --store-bytes 128M]
"""
import argparse
import base64
import os
import re
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time

DOMAIN = 'lapse.localhost'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def api(port, pki, path, body, cookie=''):
    context = ssl.create_default_context(cafile=f'{pki}/ca.pem')
    deadline = time.monotonic() + 10
    while True:
        try:
            raw = socket.create_connection(('127.0.0.1', port), timeout=10)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    with context.wrap_socket(raw, server_hostname='localhost') as tls:
        body = body.encode()
        tls.sendall(f'POST {path} HTTP/1.1\r\nHost: localhost\r\n'.encode()
                    + (f'Cookie: {cookie}\r\n'.encode() if cookie else b'')
                    + b'Content-Type: application/x-www-form-urlencoded\r\n'
                    + f'Content-Length: {len(body)}\r\nConnection: close\r\n\r\n'.encode() + body)
        reply = b''
        while chunk := tls.recv(65536):
            reply += chunk
    return reply


def claim(port, pki, name):
    """The session cookie of a granted claim."""
    reply = api(port, pki, '/api/email_apply', f'email_name={name}&site=%40{DOMAIN}')
    if '申请成功'.encode() not in reply:
        sys.exit(f'claim of {name} refused: {reply!r}')
    return re.search(rb'Set-Cookie: ([^;\r]*)', reply, re.I).group(1).decode()


def mail(to, i, attachment, files=1):
    text = (f'Subject: mail {i}\r\nTo: {to}\r\nMIME-Version: 1.0\r\n'
            'Content-Type: multipart/mixed; boundary=b\r\n\r\n'
            '--b\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n')
    for f in range(files if attachment else 0):
        text += ('--b\r\nContent-Type: application/pdf\r\n'
                 f'Content-Disposition: attachment; filename="file-{i}-{f}.pdf"\r\n'
                 'Content-Transfer-Encoding: base64\r\n\r\n'
                 + base64.encodebytes(attachment).decode().replace('\n', '\r\n'))
    return text + '--b--\r\n'


def redis_cli(port, *args):
    return subprocess.run(['redis-cli', '-p', str(port), *args], capture_output=True, text=True,
                          check=True).stdout


def used_memory(port):
    return int(re.search(r'^used_memory:(\d+)', redis_cli(port, 'INFO', 'memory'), re.M).group(1))


def commands_for(redis_port, call):
    """Commands Redis ran for `call`, but the totals' (a timer's) and the clock every script reads."""
    with tempfile.TemporaryFile('w+') as out:  # a pipe would hold back a long stream
        monitor = subprocess.Popen(['redis-cli', '-p', str(redis_port), 'MONITOR'], stdout=out)
        time.sleep(0.5)
        call()
        time.sleep(3)  # what the call set off without waiting for it
        monitor.terminate()
        monitor.wait()
        out.seek(0)
        return sum(1 for line in out if '] "' in line and '{total:' not in line
                   and not line.rstrip().endswith('"TIME"'))


def flood(args, api_port, smtp, redis_port):
    """Mails of many files into --boxes mailboxes, never fetched, then one renewing fetch."""
    names = [f'flood{i}' for i in range(args.boxes)]
    cookie = [claim(api_port, args.pki, name) for name in names][0]
    boxes = [f'lapse:{{{name}@{DOMAIN}}}' for name in names]
    before = used_memory(redis_port)
    keys_before = int(redis_cli(redis_port, 'DBSIZE'))
    attachment = os.urandom(args.size)
    texts = [mail(f'{name}@{DOMAIN}', 0, attachment, args.files) for name in names]
    sent, refused, files_ttl = 0, 0, None
    until = time.monotonic() + args.flood
    with smtplib.SMTP('127.0.0.1', smtp, timeout=60) as mta:
        while time.monotonic() < until:
            i = (sent + refused) % len(names)
            try:
                mta.sendmail('a@example.com', [f'{names[i]}@{DOMAIN}'], texts[i])
                sent += 1
            except smtplib.SMTPException:  # a full store: 452
                refused += 1
                mta.rset()
            if files_ttl is None:
                files_ttl = redis_cli(redis_port, 'PTTL', f'{boxes[0]}:files').strip()
    time.sleep(1)
    used = used_memory(redis_port) - before
    keys = int(redis_cli(redis_port, 'DBSIZE')) - keys_before
    counted = sum(int(redis_cli(redis_port, 'HGET', f'{box}:box', 'bytes').strip() or 0)
                  for box in boxes)
    fetch = commands_for(redis_port, lambda: api(api_port, args.pki, '/api/email_get',
                                                 f'email={names[0]}%40{DOMAIN}', cookie))
    limit = f', --store-bytes {args.store_bytes}' if args.store_bytes else ''
    print(f'| {sent} mails ({refused} refused) of {args.files} files of {args.size} B to '
          f'{args.boxes} mailbox(es) in {args.flood} s{limit}, never fetched | Redis used_memory '
          f'+{used / 2**20:.1f} MiB, +{keys} keys; the mailboxes count {counted / 2**20:.1f} MiB; '
          f'files key PTTL after the first mail {files_ttl} ms; the renewing fetch ran {fetch} '
          'commands |')


def rss_kib(pid):
    with open(f'/proc/{pid}/status') as f:
        return int(next(line for line in f if line.startswith('VmRSS:')).split()[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('service')
    parser.add_argument('pki')
    parser.add_argument('--store', choices=['memory', 'redis'], default='memory')
    parser.add_argument('--count', type=int, default=1000)
    parser.add_argument('--size', type=int, default=100 << 10)
    parser.add_argument('--flood', type=int, default=0)
    parser.add_argument('--files', type=int, default=1)
    parser.add_argument('--boxes', type=int, default=1)
    parser.add_argument('--store-bytes', default='')
    args = parser.parse_args()
    if args.flood and args.store != 'redis':
        sys.exit('--flood needs --store redis')
    signal.alarm(600 + args.flood)
    api, smtp = free_port(), free_port()
    processes = []
    try:
        store = 'memory'
        if args.store == 'redis':
            redis_port = free_port()
            processes.append(subprocess.Popen(
                ['redis-server', '--port', str(redis_port), '--bind', '127.0.0.1', '--save', '',
                 '--appendonly', 'no'], stdout=subprocess.DEVNULL))
            store = f'redis://127.0.0.1:{redis_port}'
            time.sleep(0.5)

        def used():
            if args.store == 'memory':
                return rss_kib(processes[-1].pid) * 1024
            return used_memory(redis_port)

        if args.flood:  # the defaults, as a sender meets them
            room = ['--store-bytes', args.store_bytes] if args.store_bytes else []
        else:
            room = ['--lapse', '600', '--mailbox-bytes', '4G', '--store-bytes', '8G',
                    '--mailbox-mails', str(args.count * 2)]
        processes.append(subprocess.Popen(
            [args.service, '--api', f'127.0.0.1:{api}', '--smtp', f'127.0.0.1:{smtp}',
             '--domain', DOMAIN, '--cert', f'{args.pki}/server.pem', '--key',
             f'{args.pki}/server.key', '--store', store] + room,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if args.flood:
            return flood(args, api, smtp, redis_port)
        for name in ('warm', 'plain', 'files'):
            claim(api, args.pki, name)
        attachment = os.urandom(args.size)  # incompressible, as a PDF's streams are
        figures = {}
        with smtplib.SMTP('127.0.0.1', smtp, timeout=30) as mta:
            for i in range(20):
                mta.sendmail('a@example.com', [f'warm@{DOMAIN}'],
                             mail(f'warm@{DOMAIN}', i, attachment))
            for name, file in (('plain', None), ('files', attachment)):
                time.sleep(1)
                before = used()
                for i in range(args.count):
                    mta.sendmail('a@example.com', [f'{name}@{DOMAIN}'],
                                 mail(f'{name}@{DOMAIN}', i, file))
                time.sleep(1)
                figures[name] = used() - before
        each = (figures['files'] - figures['plain']) / args.count
        what = ('the service\'s RSS' if args.store == 'memory' else 'Redis\'s used_memory')
        print(f'| a kept attachment, {args.store} store ({args.count} of {args.size >> 10} KiB, '
              f'{what}) | {each / 1024:.1f} KiB each, {each / args.size:.3f}x its bytes |')
    finally:
        for p in reversed(processes):
            p.terminate()
            p.wait(10)


if __name__ == '__main__':
    main()
