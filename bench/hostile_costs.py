#!/usr/bin/env python3
"""Costs whose size is not in their bytes, tried from outside as a hostile client would: one
markdown row per case with its figure. Each case starts a service of its own (and a redis-server
where it needs one) at the default limits unless the case names one, with loopback counted as
strangers (--own-networks 192.0.2.0/24), clients from 127.x source addresses, ports from
21500-21999 (any in use skipped); every process it starts is ended, on Ctrl-C too.

  1 mails of 32 KiB that are costly to read, from 200 SMTP sessions over two /24s, while a victim
    times a claim and a fetch, /livez and the watchdog's pings; and each mail's time alone
  2 400 senders of 9.5 MB: the service's peak memory; 20 of 7.2 MiB against --receiving-bytes 12M
  3 Redis: a fresh mailbox's first mail with an attachment, then every mailbox left to lapse:
    what is left of them (and the memory store's own counts)
  4 Redis: one mailbox taking mails of 990 one-byte attachments: Redis's memory and keys against
    what the service counts, everyone else's mail meanwhile; commands for one renewing fetch
  5 one address stalling downloads of its own 7 MiB attachment and fetches: a victim's successes
  6 70 reconnecting sockets on the status listener: scrapes answered
  7 an overflowing size flag, PROXY v1 fields, the log lines of refused claims
  8 an attachment named with U+202E: the link text served

  hostile_costs.py SERVICE [--case N ...] [--seconds S]
Certificates are made at run time by scripts/make_certs.sh; the whole run takes about 3 minutes.
"""
import argparse
import base64
import codecs
import contextlib
import http.client
import itertools
import json
import os
import re
import resource
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ports import Ports  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOMAIN = 'lapse.localhost'
PORTS = Ports(21500, 21999)
FETCHED = ('服务器还未收到邮件', '获取邮件成功')
STRANGERS = ['--own-networks', '192.0.2.0/24']  # loopback is then a client like any other
PROCESSES = []  # every process started, ended at the end of its case and at exit
SOCKETS = set()  # every client socket open, closed at the end of its case
LOCK = threading.Lock()


class CutOff(Exception):
    pass


class Refused(Exception):
    """An SMTP reply other than the one expected, or the session closed; its text."""


def row(case, tried, figure):
    figure = figure.replace('|', '\\|')  # a served text may hold the table's separator
    print(f'| {case} | {tried} | {figure} |', flush=True)


def visible(text):
    """Text with its format and control characters (bidi marks among them) as \\uXXXX."""
    return ''.join(f'\\u{ord(c):04x}' if unicodedata.category(c) in ('Cf', 'Cc') else c
                   for c in text)


# ---------------------------------------------------------------- processes


def start_process(args, **kwargs):
    process = subprocess.Popen(args, **kwargs)
    PROCESSES.append(process)
    return process


def end_processes():
    while PROCESSES:
        process = PROCESSES.pop()
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(3)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def close_sockets():
    with LOCK:
        held = list(SOCKETS)
        SOCKETS.clear()
    for s in held:
        with contextlib.suppress(OSError):
            s.shutdown(socket.SHUT_RDWR)
        with contextlib.suppress(OSError):
            s.close()


def connect(port, source='127.0.0.1', timeout=10, receive_buffer=None):
    s = socket.socket()
    s.settimeout(timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # no delayed ACK in a timed reply
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    with LOCK:
        SOCKETS.add(s)
    try:
        s.bind((source, 0))
        s.connect(('127.0.0.1', port))
    except OSError:
        forget(s)
        raise
    return s


def forget(s):
    with LOCK:
        SOCKETS.discard(s)
    with contextlib.suppress(OSError):
        s.close()


def wait_for_port(port, seconds=10, process=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not (process and process.poll() is not None):
        with contextlib.suppress(OSError), socket.create_connection(('127.0.0.1', port), 0.2):
            return True
        time.sleep(0.05)
    return False


class Service:
    """The built service on ports of its own; its log in a file, its metrics on a port."""

    def __init__(self, options, extra=(), env=None):
        self.api, self.smtp, self.status = PORTS.take(), PORTS.take(), PORTS.take()
        self.log = tempfile.NamedTemporaryFile('w+', prefix='service-', suffix='.log',
                                               dir=options.work, delete=False).name
        args = [options.service, '--api', f'127.0.0.1:{self.api}', '--smtp',
                f'127.0.0.1:{self.smtp}', '--metrics', f'127.0.0.1:{self.status}', '--domain',
                DOMAIN, '--cert', f'{options.pki}/server.pem', '--key',
                f'{options.pki}/server.key', *extra]
        with open(self.log, 'w') as log:
            self.process = start_process(args, stdout=subprocess.DEVNULL, stderr=log,
                                         env=dict(os.environ, **(env or {})))
        self.started = all(wait_for_port(p, process=self.process)
                           for p in (self.smtp, self.api, self.status))

    def alive(self):
        return self.process.poll() is None

    def log_text(self):
        with open(self.log, errors='replace') as f:
            return f.read()

    def proc(self, field):
        with open(f'/proc/{self.process.pid}/status') as f:
            return int(next(line for line in f if line.startswith(field + ':')).split()[1])

    def metrics(self):
        """name{labels} -> value, from /metrics."""
        status, body = plain_get(self.status, '/metrics', timeout=10)
        found = {}
        for line in body.decode(errors='replace').splitlines():
            if line and not line.startswith('#'):
                name, _, value = line.rpartition(' ')
                with contextlib.suppress(ValueError):
                    found[name] = float(value)
        return found

    def metric(self, prefix, needle=''):
        return sum(v for k, v in self.metrics().items() if k.startswith(prefix) and needle in k)


def started_or_row(service, case, tried):
    if not service.started:
        row(case, tried, 'the service did not start: '
            + (service.log_text().strip().splitlines() or ['no log'])[0][:150])
    return service.started


# ---------------------------------------------------------------- HTTPS and plain HTTP


def plain_get(port, path, source='127.0.0.1', timeout=3):
    s = connect(port, source, timeout)
    try:
        s.sendall(f'GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n'.encode())
        data = b''
        while chunk := s.recv(65536):
            data += chunk
    finally:
        forget(s)
    head, _, body = data.partition(b'\r\n\r\n')
    return int(head.split()[1]) if head else 0, body


class Client:
    """The program: one kept-alive TLS connection from `source`, its session cookie."""

    def __init__(self, options, port, source='127.0.0.1', timeout=10):
        self.context = options.tls
        self.port, self.source, self.timeout = port, source, timeout
        self.connection, self.cookie = None, None

    def request(self, method, path, form=None):
        if self.connection is None:
            self.connection = http.client.HTTPSConnection(
                '127.0.0.1', self.port, timeout=self.timeout, context=self.context,
                source_address=(self.source, 0))
        headers = {'Content-Type': 'application/x-www-form-urlencoded'}
        if self.cookie:
            headers['Cookie'] = self.cookie
        try:
            self.connection.request(method, path, urllib.parse.urlencode(form) if form else None,
                                    headers)
            reply = self.connection.getresponse()
            body = reply.read()
        except (OSError, http.client.HTTPException):
            self.close()
            raise
        cookie = reply.getheader('Set-Cookie')
        if cookie:
            self.cookie = cookie.split(';')[0]
        return reply.status, body

    def close(self):
        if self.connection:
            self.connection.close()
        self.connection = None

    def msg(self, path, form):
        status, body = self.request('POST', path, form)
        with contextlib.suppress(ValueError):
            return json.loads(body)
        return {'msg': f'HTTP {status}'}

    def claim(self, name):
        return self.msg('/api/email_apply', {'email_name': name, 'site': '@' + DOMAIN}).get('msg')

    def fetch(self, name):
        return self.msg('/api/email_get', {'email': f'{name}@{DOMAIN}'})


def claimed(options, service, name, source='127.0.0.1'):
    client = Client(options, service.api, source)
    said = client.claim(name)
    if said != '申请成功':
        raise RuntimeError(f'the claim of {name} from {source} was refused: {said}')
    return client


def links(reply):
    """The hrefs that lead back to the service (its attachments), from every body fetched."""
    bodies = ' '.join(m.get('body') or '' for m in reply.get('data') or [] if isinstance(m, dict))
    return [h for h in re.findall(r'href="([^"]*)"', bodies) if h.startswith('/')]


# ---------------------------------------------------------------- SMTP


class Smtp:
    """A session from `source`; `send` passes one message (bytes already dot-safe, ending in
    CRLF) and returns the reply's code, or what failed."""

    def __init__(self, port, source='127.0.0.1', timeout=120):
        self.socket = connect(port, source, timeout)
        self.lines = self.socket.makefile('rb')
        self.expect('220')
        self.command(b'EHLO hostile.example', '250')

    def reply(self):
        lines = []
        while True:
            line = self.lines.readline()
            if not line:
                raise Refused('closed')
            lines.append(line.decode('latin-1').rstrip())
            if line[3:4] != b'-':
                return lines

    def expect(self, code):
        lines = self.reply()
        if not lines[-1].startswith(code):
            raise Refused(lines[-1][:60])
        return lines

    def command(self, line, code):
        self.socket.sendall(line + b'\r\n')
        return self.expect(code)

    def send(self, rcpt, message, turn=contextlib.nullcontext()):
        """`turn` is held while the message's bytes are sent, up to its final dot."""
        try:
            self.command(b'MAIL FROM:<hostile@example.com>', '250')
            self.command(f'RCPT TO:<{rcpt}>'.encode(), '250')
            self.command(b'DATA', '354')
            with turn:
                view = memoryview(message)
                for at in range(0, len(view), 1 << 20):
                    self.socket.sendall(view[at:at + (1 << 20)])
                self.socket.sendall(b'.\r\n')
            return self.reply()[-1][:3]
        except Refused as e:
            return str(e)[:3] if str(e)[:3].isdigit() else 'closed'
        except OSError as e:
            return type(e).__name__

    def close(self):
        with contextlib.suppress(OSError):
            self.socket.sendall(b'QUIT\r\n')
        forget(self.socket)


def smtp_once(port, rcpt, message, source='127.0.0.1'):
    try:
        session = Smtp(port, source)
    except (OSError, Refused) as e:
        return f'no session ({str(e)[:20]})'
    try:
        return session.send(rcpt, message)
    finally:
        session.close()


def wrapped(text):
    """Text as SMTP lines of at most 76 characters, none starting with a dot."""
    out = []
    for line in text.split('\n'):
        while True:
            piece, line = line[:76], line[76:]
            out.append(('x' + piece) if piece.startswith('.') else piece)
            if not line:
                break
    return '\r\n'.join(out) + '\r\n'


def attachment_mail(subject, files, text='see the files'):
    """A mail with `files`, each (name header value, bytes), base64 as MUAs send them."""
    mail = (f'From: hostile@example.com\r\nSubject: {subject}\r\nMIME-Version: 1.0\r\n'
            'Content-Type: multipart/mixed; boundary=b\r\n\r\n'
            f'--b\r\nContent-Type: text/plain\r\n\r\n{text}\r\n')
    pieces = [mail.encode()]
    for name, data in files:
        pieces.append(f'--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; '
                      f'{name}\r\nContent-Transfer-Encoding: base64\r\n\r\n'.encode())
        pieces.append(base64.encodebytes(data).replace(b'\n', b'\r\n'))
    pieces.append(b'--b--\r\n')
    return b''.join(pieces)


def mail_of_bytes(total):
    """A mail of about `total` bytes: one incompressible attachment, as a PDF's are."""
    return attachment_mail('large', [('filename="large.pdf"', os.urandom(total * 57 // 78))])


# ---------------------------------------------------------------- case 1: mails costly to read

MAIL_SIZE = 32000  # under the 32 KiB that the service reads on its event loops


def mail_head(subject, content_type='text/plain; charset=utf-8'):
    return (f'From: hostile@example.com\r\nSubject: {subject}\r\nMIME-Version: 1.0\r\n'
            f'Content-Type: {content_type}\r\n\r\n')


def q_word(charset, text):
    encoded = ''.join(f'={b:02X}' for b in text.encode(codecs.lookup(charset).name))
    return f'=?{charset}?Q?{encoded}?='


def subject_of_charsets():
    texts = [('ISO-8859-2', 'čšž'), ('ISO-8859-5', 'при'), ('ISO-8859-7', 'αβγ'),
             ('KOI8-R', 'при'), ('windows-1250', 'čšž'), ('windows-1251', 'при'),
             ('windows-1253', 'αβγ'), ('GB18030', '中文'), ('BIG5', '中文'),
             ('SHIFT_JIS', '日本')]
    words, size, i = [], 0, 0
    while size < MAIL_SIZE - 300:
        words.append(q_word(*texts[i % len(texts)]))
        size += len(words[-1]) + 3
        i += 1
    return mail_head('\r\n '.join(words)) + 'hello\r\n'


def nested_messages():
    level = 'Content-Type: message/rfc822\r\nSubject: n\r\n\r\n'
    levels = (MAIL_SIZE - 200) // len(level)
    return (mail_head('nested', 'message/rfc822') + level * levels
            + 'Subject: inner\r\n\r\nhello\r\n')


def tag_of_attributes():
    attributes, size, i = [], 0, 0
    while size < MAIL_SIZE - 300:
        attributes.append(f'a{i}=x')
        size += len(attributes[-1]) + 1
        i += 1
    lines = '\r\n'.join(' '.join(attributes[j:j + 8]) for j in range(0, len(attributes), 8))
    return mail_head('attributes', 'text/html; charset=utf-8') + f'<p {lines}>hi</p>\r\n'


PART_CHARSETS = ['ISO-8859-1', 'ISO-8859-2', 'ISO-8859-3', 'ISO-8859-4', 'ISO-8859-5',
                 'ISO-8859-6', 'ISO-8859-7', 'ISO-8859-8', 'ISO-8859-9', 'ISO-8859-10',
                 'ISO-8859-13', 'ISO-8859-14', 'ISO-8859-15', 'ISO-8859-16', 'KOI8-R', 'KOI8-U',
                 'windows-1250', 'windows-1251', 'windows-1252', 'windows-1253', 'windows-1254',
                 'windows-1255', 'windows-1256', 'windows-1257', 'windows-1258', 'CP866',
                 'CP850', 'CP437', 'GB18030', 'GBK', 'GB2312', 'BIG5', 'BIG5-HKSCS', 'SHIFT_JIS',
                 'EUC-JP', 'EUC-KR', 'TIS-620', 'MACINTOSH']


def parts_of_charsets():
    parts, size, i = [], 0, 0
    while size < MAIL_SIZE - 300:
        charset = PART_CHARSETS[i % len(PART_CHARSETS)]
        name = 'mac_roman' if charset == 'MACINTOSH' else charset
        text = 'part é ü 中 ж α'.encode(name, errors='replace').decode('latin-1')
        parts.append(f'--p\r\nContent-Type: text/plain; charset={charset}\r\n\r\n{text}\r\n')
        size += len(parts[-1])
        i += 1
    return mail_head('parts', 'multipart/mixed; boundary=p') + ''.join(parts) + '--p--\r\n'


def plain_text():
    line = 'The quick brown fox jumps over the lazy dog, and so on, for the same size.\r\n'
    return mail_head('plain') + line * ((MAIL_SIZE - 100) // len(line))


COSTLY = {'encoded words in 10 charsets in the Subject': subject_of_charsets,
          'nested message/rfc822': nested_messages,
          'one HTML tag of many distinct attributes': tag_of_attributes,
          'parts in many charsets': parts_of_charsets}


def keep_sending(service, source, next_mail, stop, codes, lock, pause):
    """Sends next_mail() to sink@ over one session from `source` until `stop`, counting each
    reply's code in `codes`; a refusal ends the session, and another is opened after `pause`."""
    session = None
    while not stop.is_set():
        try:
            session = session or Smtp(service.smtp, source, timeout=30)
            code = session.send(f'sink@{DOMAIN}', next_mail())
        except (OSError, Refused) as e:
            code = f'no session ({str(e)[:12]})'
        with lock:
            codes[code] = codes.get(code, 0) + 1
        if not code.startswith('2'):
            if session:
                session.close()
            session = None
            stop.wait(pause)
    if session:
        session.close()


def flood(options, service, mails, senders=200, watchdog=None):
    """`senders` sessions over 127.0.10.1-5 and 127.0.11.1-5 (20 each, 100 a /24) sending the
    costly mails in turn while a victim on 127.0.50.1 claims and fetches once a second."""
    stop, codes, code_lock = threading.Event(), {}, threading.Lock()

    def sender(i):
        source = f'127.0.{10 + i % 2}.{1 + (i // 2) % 5}'
        turns = itertools.count(i)
        keep_sending(service, source, lambda: mails[next(turns) % len(mails)], stop, codes,
                     code_lock, 0.5)

    threads = [threading.Thread(target=sender, args=(i,), daemon=True) for i in range(senders)]
    crowd_began = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(2)  # the crowd in place
    seconds = options.seconds
    victims, livez = [], []

    def victim(n):
        began = time.monotonic()
        try:
            client = Client(options, service.api, '127.0.50.1', timeout=20)
            ok = client.claim(f'victim{n}') == '申请成功' and client.fetch(f'victim{n}').get(
                'msg') in FETCHED
            client.close()
        except (OSError, http.client.HTTPException):
            ok = False
        victims.append(time.monotonic() - began if ok else None)

    def health():
        try:
            livez.append(plain_get(service.status, '/livez', '127.0.50.2', timeout=5)[0] == 200)
        except OSError:
            livez.append(False)

    probes = []
    pings_before = len(watchdog.pings) if watchdog else 0
    began = time.monotonic()
    for n in range(seconds):
        due = [threading.Thread(target=victim, args=(n,), daemon=True)]
        if n % 2 == 0:
            due.append(threading.Thread(target=health, daemon=True))
        for p in due:
            p.start()
        probes += due
        time.sleep(max(0.0, began + n + 1 - time.monotonic()))
    for p in probes:
        p.join(25)
    stop.set()
    ended = time.monotonic()
    for t in threads:
        t.join(0.1)
    close_sockets()
    answered = [v for v in victims if v is not None]
    timed = (f'median {statistics.median(answered):.2f} s, max {max(answered):.2f} s'
             if answered else 'none answered')
    row(1, f'{senders} SMTP sessions from two /24s sending the 4 costly mails for {seconds} s: '
        'a victim\'s fresh claim + fetch, once a second',
        f'{timed}; {len(victims) - len(answered)} of {len(victims)} failed')
    row(1, '... /livez from another address meanwhile, every 2 s (5 s each)',
        f'{livez.count(False)} of {len(livez)} unanswered')
    taken = sum(n for c, n in codes.items() if c.startswith('2'))
    row(1, '... the crowd\'s mails answered',
        f'{taken / (ended - crowd_began):.1f} mails/s taken; replies: '
        + ', '.join(f'{n} {c}' for c, n in sorted(codes.items())))
    if watchdog:
        gap = watchdog.longest_gap(began, ended)
        row(1, '... the longest gap between watchdog pings (WATCHDOG_USEC 10 s: pinged every 5 s)',
            f'{gap:.1f} s ({len(watchdog.pings) - pings_before} pings; systemd restarts past 10 s)'
            + ('; the service died' if not service.alive() else ''))


class Watchdog:
    """systemd's end of sd_notify: a datagram socket; the times of the WATCHDOG=1 pings."""

    def __init__(self, work):
        self.path = os.path.join(work, 'notify.socket')
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        self.pings = []
        threading.Thread(target=self.listen, daemon=True).start()

    def listen(self):
        with contextlib.suppress(OSError):
            while True:
                if b'WATCHDOG=1' in self.socket.recv(4096):
                    self.pings.append(time.monotonic())

    def env(self):
        return {'NOTIFY_SOCKET': self.path, 'WATCHDOG_USEC': '10000000'}

    def longest_gap(self, began, ended):
        times = [began] + [t for t in self.pings if began < t < ended] + [ended]
        earlier = [t for t in self.pings if t <= began]
        if earlier:
            times[0] = earlier[-1]
        return max(b - a for a, b in zip(times, times[1:]))

    def close(self):
        self.socket.close()
        os.unlink(self.path)


def case_reading_with_watchdog(options):
    watchdog = Watchdog(options.work)
    try:
        mails = [make().encode('latin-1') for make in COSTLY.values()]
        plain = plain_text().encode()
        service = Service(options, STRANGERS)
        if not started_or_row(service, 1, 'costly 32 KiB mails'):
            return
        claimed(options, service, 'sink')
        session = Smtp(service.smtp, '127.0.0.9')
        floor = None
        for what, mail in [('plain text (the floor)', plain)] + list(zip(COSTLY, mails)):
            times, codes = [], set()
            for _ in range(7):
                began = time.monotonic()
                codes.add(session.send(f'sink@{DOMAIN}', mail))
                times.append(time.monotonic() - began)
            taken = statistics.median(times)
            floor = floor or taken
            row(1, f'one mail of {len(mail)} bytes alone, {what}: MAIL FROM to the reply after '
                'its dot (median of 7)',
                f'{taken * 1000:.1f} ms, {taken / floor:.0f}x plain text (answered '
                f'{", ".join(sorted(codes))})')
        session.close()
        end_processes()
        service = Service(options, STRANGERS, env=watchdog.env())
        if not started_or_row(service, 1, 'the crowd of costly mails'):
            return
        claimed(options, service, 'sink')
        flood(options, service, mails, watchdog=watchdog)
    finally:
        watchdog.close()


# ---------------------------------------------------------------- case 2: messages in flight


def senders_in_turn(service, count, sources, mail, in_flight, sample=None):
    """`count` sessions over `sources`, each passing one `mail` to sink, at most `in_flight` of
    them sending at a time: each next one starts once one has sent its final dot, not once it is
    answered, so that what is being received stays under the budget while the rest waits to be
    read. Returns the replies counted."""
    codes, lock, turns = {}, threading.Lock(), threading.Semaphore(in_flight)

    def one(i):
        try:
            session = Smtp(service.smtp, sources[i % len(sources)], timeout=300)
        except (OSError, Refused) as e:
            code = f'no session ({str(e)[:12]})'
        else:
            code = session.send(f'sink@{DOMAIN}', mail, turns)
            session.close()
        with lock:
            codes[code] = codes.get(code, 0) + 1

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        if sample:
            sample()
        time.sleep(0.05)
    return codes


def replies(codes):
    return ', '.join(f'{n} {c}' for c, n in sorted(codes.items()))


def case_in_flight(options):
    service = Service(options, STRANGERS)
    if not started_or_row(service, 2, '400 senders of 9.5 MB'):
        return
    claimed(options, service, 'sink')
    mail = mail_of_bytes(9_500_000)
    peak = [0]

    def sample():
        if service.alive():
            peak[0] = max(peak[0], service.proc('VmRSS'))
    rest = service.proc('VmRSS')
    began = time.monotonic()
    sources = [f'127.0.{20 + n}.{1 + h}' for n in range(4) for h in range(5)]  # 20 each, 100 a /24
    codes = senders_in_turn(service, 400, sources, mail, 50, sample)
    took = time.monotonic() - began
    time.sleep(1)
    hwm = service.proc('VmHWM') if service.alive() else peak[0]
    row(2, f'400 SMTP sessions from four /24s, one message of {len(mail) / 1e6:.1f} MB each '
        '(a 7 MiB attachment), 50 sending at a time (475 MB, under --receiving-bytes)',
        f'peak RSS {hwm / 1024:.0f} MiB (VmHWM; at rest {rest / 1024:.0f} MiB); replies: '
        f'{replies(codes)}; {took:.1f} s' + ('' if service.alive() else '; the service died'))
    end_processes()
    service = Service(options, STRANGERS + ['--receiving-bytes', '12M'])
    if not started_or_row(service, 2, '20 senders against --receiving-bytes 12M'):
        return
    claimed(options, service, 'sink')
    mail = mail_of_bytes(int(7.2 * 2**20))
    codes = senders_in_turn(service, 20, ['127.0.24.1', '127.0.24.2'], mail, 1)
    hits = service.metric('lapsemail_limit_hits_total', '--receiving-bytes')
    full = service.metric('lapsemail_smtp_transactions_total', 'receiving_full')
    row(2, f'20 SMTP sessions of {len(mail) / 2**20:.1f} MiB against --receiving-bytes 12M, one '
        'sending at a time, each next once the last has sent its dot',
        f'replies: {replies(codes)}; lapsemail_limit_hits_total{{flag="--receiving-bytes"}} '
        f'{hits:.0f}, transactions receiving_full {full:.0f}')


# ---------------------------------------------------------------- Redis


class Redis:
    """One redis-server on a port of its own."""

    def __init__(self, options, extra=()):
        self.port = PORTS.take()
        start_process(['redis-server', '--port', str(self.port), '--bind', '127.0.0.1', '--save',
                       '', '--appendonly', 'no', '--dir', options.work, *extra],
                      stdout=subprocess.DEVNULL)
        if not wait_for_port(self.port):
            raise RuntimeError('redis-server did not start')
        self.url = f'redis://127.0.0.1:{self.port}'
        self.node = Node(self.port)
        self.masters = [self.node]

    def __call__(self, *args):
        return self.node(*args)

    def keys(self, pattern='*'):
        return self.node.keys(pattern)

    def info(self, section):
        return dict(line.split(':', 1) for line in self('INFO', section).splitlines()
                    if ':' in line and not line.startswith('#'))


class Cluster:
    """Redis Cluster: 3 masters with a replica each, on ports of their own."""

    def __init__(self, options):
        self.nodes = []
        for _ in range(6):
            port = PORTS.take()
            start_process(['redis-server', '--port', str(port), '--bind', '127.0.0.1', '--save', '',
                           '--appendonly', 'no', '--dir', options.work, '--cluster-enabled', 'yes',
                           '--cluster-config-file', f'nodes-{port}.conf'],
                          stdout=subprocess.DEVNULL)
            self.nodes.append(Node(port))
        if not all(wait_for_port(n.port) for n in self.nodes):
            raise RuntimeError('a Cluster node did not start')
        subprocess.run(['redis-cli', '--cluster', 'create',
                        *[f'127.0.0.1:{n.port}' for n in self.nodes], '--cluster-replicas', '1',
                        '--cluster-yes'], capture_output=True, timeout=60, check=True)
        deadline = time.monotonic() + 20
        while not all('cluster_state:ok' in n('CLUSTER', 'INFO')
                      and re.search(r'connected_slaves:1|master_link_status:up',
                                    n('INFO', 'replication')) for n in self.nodes):
            if time.monotonic() > deadline:
                raise RuntimeError('the Cluster did not come up')
            time.sleep(0.2)
        self.url = 'redis://' + ','.join(f'127.0.0.1:{n.port}' for n in self.nodes)  # every node
        self.masters = [n for n in self.nodes if 'role:master' in n('INFO', 'replication')]

    def keys(self, pattern='*'):
        """The masters' keys (a replica's are its master's)."""
        return [k for n in self.masters for k in n.keys(pattern)]


class Node:
    """redis-cli to one node."""

    def __init__(self, port):
        self.port = port

    def __call__(self, *args):
        return subprocess.run(['redis-cli', '-p', str(self.port), *map(str, args)],
                              capture_output=True, text=True, timeout=120).stdout

    def keys(self, pattern='*'):
        return self('--scan', '--pattern', pattern).split()


def kind_of(key):
    """A key by its part of the schema: lapse:{a@d}:files -> {mailbox}:files."""
    m = re.match(r'lapse:\{([^:}]*:)?[^}]*\}:?(.*)', key)
    if not m:
        return key
    return '{' + (m.group(1) or 'mailbox:').rstrip(':') + '}' + (':' + m.group(2) if m.group(2)
                                                               else '')


def left_to_lapse(options, store, what, extra=()):
    """Ten mailboxes whose first mail carries an attachment, never fetched: the files keys'
    lapse, then the keys left once every mailbox has lapsed."""
    lapse = 4
    service = Service(options, STRANGERS + ['--store', store.url, '--lapse', str(lapse), *extra])
    if not started_or_row(service, 3, f'mailboxes left to lapse on {what}'):
        return None
    mail = attachment_mail('first', [('filename="a.pdf"', os.urandom(2000))])
    names = [f'never{i}' for i in range(10)]
    for i, name in enumerate(names):
        claimed(options, service, name, f'127.0.30.{1 + i}')
    codes = {smtp_once(service.smtp, f'{name}@{DOMAIN}', mail) for name in names}
    files = [k for k in store.keys('lapse:*') if k.endswith(':files')]
    pttls = sorted({int(n('PTTL', k).strip() or -2) for n in store.masters for k in files
                    if n('EXISTS', k).strip() == '1'})
    row(3, f'{what}: a fresh mailbox\'s first mail carries an attachment (10 such, never fetched): '
        'PTTL of lapse:{A}:files',
        (', '.join(map(str, pttls)) + ' ms' if pttls else 'no files key')
        + f' (-1: it never lapses; the mails answered {", ".join(sorted(codes))})')
    before = len(store.keys('lapse:*'))
    time.sleep(lapse * 1.25 + 3)
    kinds = {}
    for key in store.keys('lapse:*'):
        kinds[kind_of(key)] = kinds.get(kind_of(key), 0) + 1
    owned = {k: n for k, n in kinds.items() if not k.endswith(':last') and '{total' not in k}
    row(3, f'{what}: the 10 mailboxes lapsed ({lapse} s and a quarter, then 3 s more): keys left '
        'beside the documented :last and totals',
        (', '.join(f'{n} {k}' for k, n in sorted(owned.items())) or 'none')
        + f' (of {before} before; in all now: '
        + ', '.join(f'{n} {k}' for k, n in sorted(kinds.items())) + ')')
    return service


def case_lapse(options):
    left_to_lapse(options, Redis(options), 'Redis')
    end_processes()
    service = left_to_lapse(options, Cluster(options),
                            'Redis Cluster (3 masters, 3 replicas; --store-replicas 1)',
                            ['--store-replicas', '1'])
    if service:
        links = [v for k, v in service.metrics().items()
                 if k.startswith('lapsemail_redis_link_up')]
        row(3, '... the service\'s links to the 6 Cluster nodes (lapsemail_redis_link_up)',
            f'{links.count(1.0)} up, {links.count(0.0)} down, of {len(links)} listed')
    end_processes()
    lapse = 4
    service = Service(options, STRANGERS + ['--lapse', str(lapse)])
    if not started_or_row(service, 3, 'mailboxes left to lapse in memory'):
        return
    mail = attachment_mail('first', [('filename="a.pdf"', os.urandom(2000))])
    for i in range(10):
        claimed(options, service, f'never{i}', f'127.0.30.{1 + i}')
        smtp_once(service.smtp, f'never{i}@{DOMAIN}', mail)
    counted = (service.metric('lapsemail_mailboxes'), service.metric('lapsemail_mail_bytes'))
    time.sleep(lapse * 1.25 + 3)
    row(3, 'memory store: the same 10 mailboxes, lapsed: its own counts (mailboxes, mail bytes)',
        f'{service.metric("lapsemail_mailboxes"):.0f} mailboxes, '
        f'{service.metric("lapsemail_mail_bytes"):.0f} bytes (before the lapse {counted[0]:.0f}, '
        f'{counted[1]:.0f})')


def one_byte_files(count=990):
    return attachment_mail('files', [(f'filename="f{i}.bin"', b'x') for i in range(count)])


def case_pointers(options):
    redis = Redis(options, ['--maxmemory', '150mb', '--maxmemory-policy', 'noeviction'])
    service = Service(options, STRANGERS + ['--store', redis.url, '--store-bytes', '128M'])
    if not started_or_row(service, 4, 'mails of 990 one-byte attachments'):
        return
    claimed(options, service, 'sink')
    victim = claimed(options, service, 'victim', '127.0.41.1')
    mail, note = one_byte_files(), attachment_mail('note', [('filename="n.pdf"', b'hello')])
    stop, codes, lock = threading.Event(), {}, threading.Lock()

    def sender():
        keep_sending(service, '127.0.40.1', lambda: mail, stop, codes, lock, 0.2)

    threads = [threading.Thread(target=sender, daemon=True) for _ in range(8)]
    for t in threads:
        t.start()
    seconds, theirs, fetches = options.seconds, {}, []
    began = time.monotonic()
    for n in range(seconds):
        code = smtp_once(service.smtp, f'victim@{DOMAIN}', note, '127.0.41.1')
        theirs[code] = theirs.get(code, 0) + 1
        with contextlib.suppress(OSError, http.client.HTTPException):
            fetches.append(victim.fetch('victim').get('msg'))
        time.sleep(max(0.0, began + n + 1 - time.monotonic()))
    stop.set()
    for t in threads:
        t.join(35)
    close_sockets()
    used = int(redis.info('memory').get('used_memory', 0))
    keys = int(redis('DBSIZE').strip() or 0)
    pointers = len(redis.keys('lapse:{file:*'))
    counted = service.metric('lapsemail_mail_bytes')
    row(4, f'Redis (maxmemory 150 MB, noeviction; --store-bytes 128M): one mailbox taking mails '
        f'of 990 one-byte attachments from 8 sessions for {seconds} s',
        f'used_memory {used / 2**20:.0f} MiB, {keys} keys of which {pointers} lapse:{{file:*}}; '
        f'the service counted {counted / 2**20:.1f} MiB; its mails: {replies(codes)}')
    row(4, '... another mailbox meanwhile: a small mail and a fetch once a second',
        f'mails {replies(theirs)}; fetches answered '
        f'{sum(m in FETCHED for m in fetches)} of {seconds}'
        + (f' (others: {", ".join(sorted(set(m for m in fetches if m not in FETCHED)))})'
           if any(m not in FETCHED for m in fetches) else ''))
    end_processes()
    renewal(options)


def renewal(options):
    redis = Redis(options)
    lapse = 20
    service = Service(options, STRANGERS + ['--store', redis.url, '--lapse', str(lapse)])
    if not started_or_row(service, 4, 'a renewing fetch'):
        return
    owner = claimed(options, service, 'many')
    mail = one_byte_files()
    session = Smtp(service.smtp, '127.0.42.1')
    codes = [session.send(f'many@{DOMAIN}', mail) for _ in range(24)]
    session.close()
    tokens = len(links(owner.fetch('many')))
    time.sleep(lapse / 4 + 1)  # a renewal is due

    def calls():
        stats = redis.info('commandstats')
        return sum(int(re.search(r'calls=(\d+)', v).group(1)) for k, v in stats.items()
                   if k != 'cmdstat_info')

    # What the fetch sets off may follow its reply: a window of 3 s, less 3 s of the idle calls.
    window = 3
    idle_before = calls()
    time.sleep(window)
    idle = calls() - idle_before
    before, began = calls(), time.monotonic()
    said = owner.fetch('many').get('msg')
    time.sleep(max(0.0, began + window - time.monotonic()))
    made = calls() - before
    row(4, f'Redis: one renewing fetch of a mailbox of 24 mails of 990 one-byte attachments '
        f'({tokens} links served; mails {replies(dict((c, codes.count(c)) for c in codes))})',
        f'about {made - idle} Redis commands (INFO commandstats over {window} s: {made}, less '
        f'{idle} in {window} s idle); fetch: {said}')


# ---------------------------------------------------------------- case 5: replies in flight


def stall(options, port, source, request):
    """A connection that asks and reads nothing, its receive buffer small."""
    s = connect(port, source, 10, receive_buffer=4096)
    tls = options.tls.wrap_socket(s, server_hostname='127.0.0.1')
    with LOCK:
        SOCKETS.add(tls)
    tls.sendall(request)
    return tls


def get_request(path, cookie):
    return (f'GET {path} HTTP/1.1\r\nHost: localhost\r\nCookie: {cookie}\r\n\r\n').encode()


def post_request(path, form, cookie):
    body = urllib.parse.urlencode(form).encode()
    return (f'POST {path} HTTP/1.1\r\nHost: localhost\r\nCookie: {cookie}\r\n'
            'Content-Type: application/x-www-form-urlencoded\r\n'
            f'Content-Length: {len(body)}\r\n\r\n').encode() + body


def case_replies(options):
    service = Service(options, STRANGERS)
    if not started_or_row(service, 5, 'stalled downloads'):
        return
    attacker = claimed(options, service, 'hog', '127.0.60.1')
    victim = claimed(options, service, 'fair', '127.0.61.1')
    big = attachment_mail('big', [('filename="big.pdf"', os.urandom(7 << 20))])
    text = ''.join(f'line {i} of a long letter, kept as it came, word after word.\n'
                   for i in range(17000))
    # A fetch reply of the largest size, --reply-bytes; the attachment's mail newest, so shown.
    codes = [smtp_once(service.smtp, f'hog@{DOMAIN}',
                       (mail_head(f'long {i}') + wrapped(text)).encode()) for i in range(5)]
    codes.append(smtp_once(service.smtp, f'hog@{DOMAIN}', big))
    codes.append(smtp_once(service.smtp, f'fair@{DOMAIN}',
                           attachment_mail('small', [('filename="s.pdf"', b'small file')])))
    hog_links, fair_links = links(attacker.fetch('hog')), links(victim.fetch('fair'))
    if not hog_links or not fair_links:
        row(5, 'stalled downloads', f'no attachment link served (mails {codes})')
        return
    began = time.monotonic()
    held = 0
    for _ in range(6):
        with contextlib.suppress(OSError):
            stall(options, service.api, '127.0.60.1',
                  post_request('/api/email_get', {'email': f'hog@{DOMAIN}'}, attacker.cookie))
            held += 1
    for _ in range(36):
        with contextlib.suppress(OSError):
            stall(options, service.api, '127.0.60.1', get_request(hog_links[0], attacker.cookie))
            held += 1
    time.sleep(1)
    fetched = downloaded = 0
    said = {}
    for n in range(31):
        try:
            msg = victim.fetch('fair').get('msg')
            fetched += msg in FETCHED
            said[msg] = said.get(msg, 0) + 1
            status, body = victim.request('GET', fair_links[0])
            downloaded += status == 200 and body == b'small file'
            said[f'download {status}'] = said.get(f'download {status}', 0) + 1
        except (OSError, http.client.HTTPException) as e:
            said[type(e).__name__] = said.get(type(e).__name__, 0) + 1
        time.sleep(max(0.0, began + 1 + (n + 1) * 0.5 - time.monotonic()))
    rss = service.proc('VmHWM')
    row(5, f'one address holding {held} stalled connections (36 downloads of its own 7 MiB '
        'attachment, 6 fetches of its mailbox, a 4 MiB reply): another address, 31 times in 15 s',
        f'fetches {fetched} of 31, downloads {downloaded} of 31 ({replies(said)}); service peak '
        f'{rss / 1024:.0f} MiB')


# ---------------------------------------------------------------- case 6: the status listener


def case_status(options):
    service = Service(options, STRANGERS)
    if not started_or_row(service, 6, 'the status listener'):
        return
    stop = threading.Event()

    def hog():
        while not stop.is_set():
            try:
                s = connect(service.status, '127.0.70.1', 30)
            except OSError:
                stop.wait(0.05)
                continue
            with contextlib.suppress(OSError):
                s.recv(1)  # held until the service closes it
            forget(s)

    for _ in range(70):
        threading.Thread(target=hog, daemon=True).start()
    time.sleep(1)
    answered, times = 0, []
    began = time.monotonic()
    for n in range(50):
        t = time.monotonic()
        with contextlib.suppress(OSError, IndexError, ValueError):
            if plain_get(service.status, '/metrics', '127.0.71.1', timeout=0.5)[0] == 200:
                answered += 1
                times.append(time.monotonic() - t)
        time.sleep(max(0.0, began + (n + 1) * 0.5 - time.monotonic()))
    stop.set()
    close_sockets()
    row(6, '70 sockets from one address on the status listener, reconnecting when closed: a scrape '
        'of /metrics from another every 0.5 s (0.5 s each)',
        f'{answered} of 50 answered'
        + (f', median {statistics.median(times) * 1000:.1f} ms' if times else ''))
    end_processes()
    scrape_cost(options)


def scrape_cost(options):
    """A scrape's time with no connection open and with 8000 (bare TCP on the API port, from
    loopback as an own network, within the TLS handshake's deadline)."""
    service = Service(options)
    if not started_or_row(service, 6, 'a scrape beside many connections'):
        return

    def scrapes():
        times = []
        for _ in range(20):
            began = time.monotonic()
            with contextlib.suppress(OSError, IndexError, ValueError):
                if plain_get(service.status, '/metrics', timeout=2)[0] == 200:
                    times.append(time.monotonic() - began)
        return f'{statistics.median(times) * 1000:.2f} ms' if times else 'none answered'

    alone = scrapes()
    opened = 0
    for i in range(8000):
        with contextlib.suppress(OSError):
            connect(service.api, f'127.0.{90 + i // 250}.{1 + i % 250}', 5)
            opened += 1
    time.sleep(0.5)
    crowded = scrapes()
    close_sockets()
    row(6, f'one scrape of /metrics (median of 20) with no connection open, and with {opened} open',
        f'{alone}; {crowded}')


# ---------------------------------------------------------------- case 7: flags, PROXY, logs


def case_edges(options):
    service = Service(options, ['--mail-bytes', '17179869184G'])
    time.sleep(0.5)
    if service.started and service.alive():
        session = Smtp(service.smtp)
        size = [line for line in session.command(b'EHLO again', '250') if 'SIZE' in line]
        session.close()
        figure = f'starts; EHLO advertises {size[0][4:] if size else "no SIZE"}'
    else:
        service.process.wait(5)
        figure = ('refused at start: '
                  + (service.log_text().strip().splitlines() or ['(no words)'])[0][:120])
    row(7, '--mail-bytes 17179869184G (2^64 bytes)', figure)
    end_processes()

    service = Service(options, ['--proxy-from', '127.0.0.1/32'])
    if started_or_row(service, 7, 'PROXY v1 fields'):
        outcomes = []
        for what, header in (('a sound header', 'TCP4 192.0.2.9 127.0.0.1 4000 25'),
                             ('source port 99999', 'TCP4 192.0.2.9 127.0.0.1 99999 25'),
                             ('destination "nonsense"', 'TCP4 192.0.2.9 nonsense 4000 25')):
            try:
                s = connect(service.smtp, timeout=3)
                s.sendall(f'PROXY {header}\r\n'.encode())
                greeting = s.recv(100)
                outcomes.append(f'{what}: ' + ('accepted (220)' if greeting.startswith(b'220')
                                              else f'refused ({greeting[:20]!r})'))
            except OSError as e:
                outcomes.append(f'{what}: refused ({type(e).__name__})')
            finally:
                forget(s)
        row(7, 'PROXY v1 from a trusted proxy (--proxy-from 127.0.0.1/32) on SMTP',
            '; '.join(outcomes))
    end_processes()

    service = Service(options, STRANGERS)
    if not started_or_row(service, 7, 'refused claims'):
        return
    for i in range(60):  # past --address-mailboxes, each a fresh session
        Client(options, service.api, '127.0.80.1').claim(f'fill{i}')
    lines_before = service.log_text().count(' refused')
    stop, refused, lock = threading.Event(), [0], threading.Lock()

    def claimer(k):
        client, i = Client(options, service.api, '127.0.80.1'), 0
        while not stop.is_set():
            client.cookie = None
            try:
                said = client.claim(f'more{k}x{i}')
            except (OSError, http.client.HTTPException):
                continue
            i += 1
            if said != '申请成功':
                with lock:
                    refused[0] += 1
        client.close()

    threads = [threading.Thread(target=claimer, args=(k,), daemon=True) for k in range(8)]
    for t in threads:
        t.start()
    time.sleep(3)
    stop.set()
    for t in threads:
        t.join(5)
    time.sleep(0.3)
    lines = service.log_text().count(' refused') - lines_before
    row(7, 'claims from one address past --address-mailboxes, 8 connections for 3 s: log lines',
        f'{lines} lines for {refused[0]} refused claims')


# ---------------------------------------------------------------- case 8: a name that turns


def case_names(options):
    service = Service(options, STRANGERS)
    if not started_or_row(service, 8, 'a name with U+202E'):
        return
    owner = claimed(options, service, 'named')
    name = "filename*=UTF-8''invoice%E2%80%AEfdp.exe"
    code = smtp_once(service.smtp, f'named@{DOMAIN}',
                     attachment_mail('invoice', [(name, b'MZ not a pdf')]))
    reply = owner.fetch('named')
    bodies = ' '.join(m.get('body') or '' for m in reply.get('data') or [])
    text = re.sub(r'<[^>]*>', '', bodies)
    line = text[text.find('附件'):][:60] if '附件' in text else ''
    controls = sorted({f'U+{ord(c):04X}' for c in bodies
                       if 0x200B <= ord(c) <= 0x200F or 0x202A <= ord(c) <= 0x202E
                       or 0x2066 <= ord(c) <= 0x2069})
    shown = f'"{visible(line)}"' if line else f'no attachment line (mail {code})'
    row(8, 'an attachment named "invoice\\u202efdp.exe" (RFC 2231): its line served, as text',
        f'{shown}; bidi or invisible characters in the body: {", ".join(controls) or "none"}')


# ---------------------------------------------------------------- the run

CASES = {1: (case_reading_with_watchdog, 150), 2: (case_in_flight, 180), 3: (case_lapse, 60),
         4: (case_pointers, 150), 5: (case_replies, 90), 6: (case_status, 60),
         7: (case_edges, 60), 8: (case_names, 30)}


def run_case(options, number):
    function, limit = CASES[number]

    def cut(signum, frame):
        raise CutOff()
    signal.signal(signal.SIGALRM, cut)
    signal.alarm(limit + 2 * options.seconds)
    try:
        function(options)
    except CutOff:
        row(number, 'the case', f'cut off after {limit + 2 * options.seconds} s')
    except Exception as e:  # a case that a changed service answers otherwise still reports
        row(number, 'the case', f'ended early: {type(e).__name__}: {str(e)[:150]}')
    finally:
        signal.alarm(0)
        close_sockets()
        end_processes()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('service')
    parser.add_argument('--case', type=int, action='append', choices=sorted(CASES))
    parser.add_argument('--seconds', type=int, default=20,
                        help='how long cases 1 and 4 keep their crowd up (default 20)')
    options = parser.parse_args()
    options.service = os.path.abspath(options.service)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where started ignoring it
    with tempfile.TemporaryDirectory(prefix='hostile-costs-') as work:
        options.work = work
        options.pki = os.path.join(work, 'pki')
        subprocess.run([os.path.join(ROOT, 'scripts', 'make_certs.sh'), options.pki], check=True)
        options.tls = ssl.create_default_context(cafile=f'{options.pki}/ca.pem')
        print('| case | tried | figure |\n|---|---|---|', flush=True)
        try:
            for number in options.case or sorted(CASES):
                run_case(options, number)
        finally:
            close_sockets()
            end_processes()

if __name__ == '__main__':
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)  # every process already ended by the cases' own cleanup
