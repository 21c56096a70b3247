#!/usr/bin/env python3
"""The service under a crowd, from outside on loopback; prints benchmark table rows.

Crowd mode holds 1500 idle TLS connections, 100 pollers that each claim an address and fetch it
every 2 s on one kept-alive connection, 50 clients sending a request head a byte every 3 s, 500
idle SMTP sessions and 20 sending a command a byte every 10 s; meanwhile, once a second for 60 s,
it times a fresh apply (new TLS connection) and a fresh SMTP greeting. A member the service drops
comes back a second later, so the crowd stays as large as the service lets it be.
Hold mode (--hold N) holds N idle TLS connections and reports the service's resident memory per
connection, and the fresh applies made while they are held.

  crowd.py --api PORT --smtp PORT --ca CA.pem --pid PID [--hold N]
"""
import argparse
import asyncio
import asyncio.sslproto
import collections
import contextlib
import itertools
import json
import math
import multiprocessing
import os
import resource
import signal
import ssl
import statistics
import time

DOMAIN = 'lapse.localhost'
CROWD = {'idle TLS': 1500, 'pollers': 100, 'slow-header HTTP': 50, 'idle SMTP': 500, 'slow SMTP': 20}
PROBE_LIMIT = 10  # s a fresh apply or greeting may take before it counts as unanswered
RAMP_LIMIT = {'crowd': 30, 'hold': 90}  # s to wait for the crowd to be in place
PROBES = {'crowd': 60, 'hold': 30}  # one a second
POLL_EVERY = 2
FETCHED = ('服务器还未收到邮件', '获取邮件成功')
FAILURES = (OSError, EOFError, asyncio.TimeoutError, asyncio.LimitOverrunError, ValueError, KeyError,
            IndexError)
# The client's own memory: asyncio gives each TLS connection a 256 KiB read buffer, 16 records.
asyncio.sslproto.SSLProtocol.max_size = 16 * 1024


def post(path, form, cookie=None):
    body = form.encode()
    head = (f'POST {path} HTTP/1.1\r\nHost: localhost\r\n'
            'Content-Type: application/x-www-form-urlencoded\r\n'
            f'Content-Length: {len(body)}\r\n' + (f'Cookie: {cookie}\r\n' if cookie else '') + '\r\n')
    return head.encode() + body


async def answer(reader):
    """One HTTP response: its headers (names in lower case) and its JSON body."""
    head = (await reader.readuntil(b'\r\n\r\n')).decode('latin-1').split('\r\n')
    if head[0].split()[1] != '200':
        raise ValueError(head[0])
    headers = dict((k.strip().lower(), v.strip()) for k, _, v in (line.partition(':') for line in head[1:]))
    return headers, json.loads(await reader.readexactly(int(headers['content-length'])))


async def greeting(reader):
    line = await reader.readline()
    if not line.startswith(b'220'):
        raise ConnectionError(line)


def status(pid):
    """VmRSS in KiB and the number of threads, from /proc."""
    with open(f'/proc/{pid}/status') as f:
        fields = dict(line.split(':', 1) for line in f)
    return int(fields['VmRSS'].split()[0]), int(fields['Threads'])


def figure(latencies):
    shown = sorted(latencies)
    p99 = shown[max(0, math.ceil(len(shown) * 0.99) - 1)]

    def text(seconds):
        return f'over {PROBE_LIMIT} s' if seconds == math.inf else f'{seconds * 1000:.1f} ms'
    missed = shown.count(math.inf)
    return f'max {text(shown[-1])}, p99 {text(p99)}' + (
        f'; {missed} of {len(shown)} failed (refused, or no answer within {PROBE_LIMIT} s)' if missed else '')


class Crowd:
    """Every connection the run makes, so that all are closed at the end."""

    def __init__(self, options):
        self.o = options
        self.tls = ssl.create_default_context(cafile=options.ca)
        # The crowd connects to each port in bursts its listener can take.
        self.bursts = collections.defaultdict(lambda: asyncio.Semaphore(100))
        self.open = set()
        self.held = collections.Counter()
        self.counts = collections.defaultdict(list)  # each kind's members held, once a second
        self.names = (f'c{os.getpid()}-{i}' for i in itertools.count())
        self.measuring = asyncio.Event()
        self.start = None
        self.answered = 0

    async def connect(self, port, tls, crowd=True):
        async with self.bursts[port] if crowd else contextlib.nullcontext():
            reader, writer = await within(asyncio.open_connection(
                '127.0.0.1', port, ssl=self.tls if tls else None,
                server_hostname='localhost' if tls else None), PROBE_LIMIT)
        self.open.add(writer)
        return reader, writer

    def close(self, writer):
        self.open.discard(writer)
        writer.transport.abort()

    def close_all(self):
        for writer in list(self.open):
            self.close(writer)

    async def apply(self, reader, writer, name, cookie=None):
        writer.write(post('/api/email_apply', f'email_name={name}&site=%40{DOMAIN}', cookie))
        headers, reply = await answer(reader)
        if reply.get('msg') != '申请成功':
            raise ValueError(reply)
        return cookie or headers['set-cookie'].split(';')[0]

    async def keep(self, kind, port, tls, body):
        """One member of the crowd: connected, and again a second after the service drops it."""
        while True:
            writer = None
            try:
                reader, writer = await self.connect(port, tls)
                if not tls:
                    await greeting(reader)
                self.held[kind] += 1
                try:
                    await body(reader, writer)
                finally:
                    self.held[kind] -= 1
            except FAILURES:
                pass
            finally:
                if writer:
                    self.close(writer)
            await asyncio.sleep(1)

    @staticmethod
    async def idle(reader, writer):
        await reader.read(1)  # returns when the service answers or closes

    @staticmethod
    def dribble(prefix, every):
        """A body that sends a line that never ends, a byte at a time."""
        async def body(reader, writer):
            for byte in itertools.chain(prefix, itertools.repeat(ord('a'))):
                writer.write(bytes([byte]))
                try:
                    await within(reader.read(1), every)
                    return
                except asyncio.TimeoutError:
                    pass
        return body

    async def poll(self, phase):
        """The program: its own address, claimed first, then fetched every 2 s from `phase` on, on
        one kept-alive connection; a fetch that fails drops the connection, the next makes one."""
        name, cookie, reader, writer = next(self.names), None, None, None

        def drop():
            nonlocal writer
            if writer:
                self.close(writer)
            writer = None

        async def ready(crowd):
            nonlocal cookie, reader, writer
            if writer is None or reader.at_eof():  # the service may close a kept-alive connection
                drop()
                reader, writer = await self.connect(self.o.api, True, crowd)
            if cookie is None:
                cookie = await self.apply(reader, writer, name)

        async def fetch():
            await ready(False)
            writer.write(post('/api/email_get', f'email={name}%40{DOMAIN}', cookie))
            _, reply = await answer(reader)
            return reply.get('msg') in FETCHED

        while cookie is None:
            try:
                await within(ready(True), PROBE_LIMIT)
            except FAILURES:
                drop()
                await asyncio.sleep(1)
        self.held['pollers'] += 1
        await self.measuring.wait()
        for slot in range(PROBES['crowd'] // POLL_EVERY):
            due = self.start + phase + slot * POLL_EVERY
            if time.monotonic() > due + POLL_EVERY / 2:
                continue  # claimed late: the slots gone by stay unanswered
            await sleep_until(due)
            try:
                fetched = await within(fetch(), POLL_EVERY)
                self.answered += fetched  # not in one statement: that would read the count before the wait
            except FAILURES:
                drop()

    async def timed(self, probe):
        began = time.monotonic()
        try:
            await within(probe, PROBE_LIMIT)
            return time.monotonic() - began
        except FAILURES:
            return math.inf

    async def fresh_apply(self):
        reader, writer = await self.connect(self.o.api, True, crowd=False)
        try:
            await self.apply(reader, writer, next(self.names))
        finally:
            self.close(writer)

    async def fresh_greeting(self):
        reader, writer = await self.connect(self.o.smtp, False, crowd=False)
        try:
            await greeting(reader)
            writer.write(b'QUIT\r\n')
        finally:
            self.close(writer)

    def held_typically(self, kind):
        return statistics.median_low(self.counts[kind])

    async def ramp(self, wanted, limit):
        """Waits until the crowd is in place, or the time for it is up."""
        end = time.monotonic() + limit
        while time.monotonic() < end and any(self.held[k] < n for k, n in wanted.items()):
            await asyncio.sleep(0.2)

    async def probe(self, start, seconds, kinds):
        """Times fresh probes of each kind (method names) once a second from `start`."""
        started = []
        for second in range(seconds):
            await sleep_until(start + second)
            started.append([asyncio.create_task(self.timed(getattr(self, kind)())) for kind in kinds])
        return list(zip(*[await asyncio.gather(*tasks) for tasks in started]))

    async def measure(self, seconds, kinds):
        """Probes from a process of their own, so that the crowd's work (a burst of handshakes as it
        comes back) never delays them; counts the crowd held once a second meanwhile."""
        self.start = time.monotonic() + 1  # the probes' process starts up meanwhile
        self.measuring.set()
        spawn = multiprocessing.get_context('spawn')
        results, sender = spawn.Pipe(duplex=False)
        process = spawn.Process(target=probe_process, args=(self.o, self.start, seconds, kinds, sender))
        process.start()
        sender.close()
        try:
            for second in range(seconds):
                await sleep_until(self.start + second)
                for kind in CROWD:
                    self.counts[kind].append(self.held[kind])
            if not await asyncio.to_thread(results.poll, 2 * PROBE_LIMIT):
                raise asyncio.TimeoutError
            return results.recv()
        finally:
            process.join(1)
            if process.is_alive():
                process.kill()


def probe_process(options, start, seconds, kinds, sender):
    signal.alarm(seconds + 3 * PROBE_LIMIT)  # ends with its parent's run, whatever happens

    async def run():
        c = Crowd(options)
        try:
            sender.send(await c.probe(start, seconds, kinds))
        finally:
            c.close_all()
    asyncio.run(run())


async def within(awaitable, seconds):
    """asyncio.wait_for as 3.12 has it: on 3.11 a cancel that meets a timeout can be lost."""
    async with asyncio.timeout(seconds):
        return await awaitable


async def sleep_until(moment):
    await asyncio.sleep(max(0.0, moment - time.monotonic()))


async def cancel(tasks):
    for task in tasks:
        task.cancel()
    await asyncio.wait(tasks, timeout=5)  # what is left is closed with the rest at the end


async def crowd(c):
    api, smtp = c.o.api, c.o.smtp
    bodies = {'idle TLS': (api, True, c.idle),
              'slow-header HTTP': (api, True, c.dribble(b'GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ', 3)),
              'idle SMTP': (smtp, False, c.idle),
              'slow SMTP': (smtp, False, c.dribble(b'EHLO ', 10))}
    # Spread over the interval, as programs started at different times poll.
    pollers = [asyncio.create_task(c.poll(POLL_EVERY * i / CROWD['pollers'])) for i in range(CROWD['pollers'])]
    members = pollers + [asyncio.create_task(c.keep(kind, *bodies[kind]))
                         for kind in bodies for _ in range(CROWD[kind])]
    try:
        await c.ramp(CROWD, RAMP_LIMIT['crowd'])
        applies, greetings = await c.measure(PROBES['crowd'], ('fresh_apply', 'fresh_greeting'))
        # The last slots of pollers whose phase came late end after the probes: let them end.
        await asyncio.wait(pollers, timeout=2 * POLL_EVERY)
    finally:
        await cancel(members)
    held = ', '.join(f'{c.held_typically(k)} of {n} {k}' for k, n in CROWD.items())
    against = f'the crowd held (median of the seconds): {held}'
    polls = CROWD['pollers'] * (PROBES['crowd'] // POLL_EVERY)
    print(f'| fresh apply (new TLS connection) in the crowd, once a second for {PROBES["crowd"]} s '
          f'| within 1 s | {figure(applies)} | {against} |')
    print(f'| fresh SMTP greeting in the crowd, once a second for {PROBES["crowd"]} s '
          f'| within 1 s | {figure(greetings)} | {against} |')
    print(f'| poller fetches unanswered in the crowd ({CROWD["pollers"]} pollers, every {POLL_EVERY} s) '
          f'| 0 | {polls - c.answered} of {polls} | {against} |')


async def hold(c):
    wanted = c.o.hold
    await c.timed(c.fresh_apply())  # the service has served a client before its memory is read
    before, threads_before = status(c.o.pid)
    members = [asyncio.create_task(c.keep('idle TLS', c.o.api, True, c.idle)) for _ in range(wanted)]
    try:
        await c.ramp({'idle TLS': wanted}, RAMP_LIMIT['hold'])
        await asyncio.sleep(1)
        after, threads = status(c.o.pid)
        held = c.held['idle TLS']
        (applies,) = await c.measure(PROBES['hold'], ('fresh_apply',))
    finally:
        await cancel(members)
    per = f'{(after - before) / held:.1f} KiB' if held else 'none held'
    print(f'| memory per idle TLS connection, {wanted} held | a few KiB | {per} '
          f'| {held} of {wanted} held; RSS {before / 1024:.1f} to {after / 1024:.1f} MiB, '
          f'{threads_before} to {threads} threads |')
    print(f'| fresh apply with {wanted} idle TLS connections held, once a second for {PROBES["hold"]} s '
          f'| within 1 s | {figure(applies)} | {c.held_typically("idle TLS")} of {wanted} held (median of the seconds) |')


async def main(options):
    c = Crowd(options)
    mode = 'hold' if options.hold else 'crowd'
    try:
        await within((hold if options.hold else crowd)(c), options.limit)
    except asyncio.TimeoutError:
        print(f'| the {mode} run | ends on its own | cut off after {options.limit} s | - |')
    finally:
        c.close_all()


if __name__ == '__main__':
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--api', type=int, required=True)
    parser.add_argument('--smtp', type=int, required=True)
    parser.add_argument('--ca', required=True)
    parser.add_argument('--pid', type=int, required=True)
    parser.add_argument('--hold', type=int, default=0)
    options = parser.parse_args()
    mode = 'hold' if options.hold else 'crowd'
    options.limit = RAMP_LIMIT[mode] + PROBES[mode] + 2 * PROBE_LIMIT + 10
    signal.alarm(options.limit + 15)  # if the loop itself stalls, the kernel closes every socket
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main(options))
