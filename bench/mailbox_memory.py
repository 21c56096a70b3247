"""Redis's memory per mailbox, as used_memory summed over a Cluster's three masters says before and
after: mailboxes claimed from our own networks (a mailbox's own keys and its totals), then as many
from public clients each of a /24 of its own (and so a session's, an address's and a network's
count each), then three mails of 2 KB in each of the public ones.
Usage: python3 bench/mailbox_memory.py BUILD_DIR [MAILBOXES]. Table rows on stdout."""
import os
import shutil
import smtplib
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import claim_trips as trips  # noqa: E402
from ports import Ports  # noqa: E402

count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
mails = 3


def used(masters, field='used_memory'):
    total = 0
    for port in masters:
        for line in trips.cli(port, 'INFO', 'memory').splitlines():
            if line.startswith(field + ':'):
                total += int(line.split(':')[1])
    return total


def main():
    ports = Ports(22400, 22499)
    work = tempfile.mkdtemp()
    try:
        masters, seed = trips.cluster(ports, work, 0, 0)
        api, smtp = trips.service(ports, work, seed, 0, own_networks='127.0.0.0/8')
        start = used(masters)
        trips.timed_claims(api, count, 0, sources=lambda i: '127.0.0.1')
        own = used(masters)
        first = trips.processes.pop()  # the service alone: the Cluster goes on
        first.terminate()
        first.wait()
        api, smtp = trips.service(ports, work, seed, 0)
        before_public = used(masters)
        _, boxes = trips.timed_claims(api, count, count)
        public = used(masters)
        body = 'Subject: s\r\n\r\n' + ('x' * 76 + '\r\n') * 26
        with smtplib.SMTP('127.0.0.1', smtp) as s:
            for address in boxes:
                for _ in range(mails):
                    s.sendmail('a@example.com', [address], body)
        full = used(masters)
    finally:
        trips.end_all()
        shutil.rmtree(work, ignore_errors=True)
    own_kib = (own - start) / count / 1024
    public_kib = (public - before_public) / count / 1024
    mail_kib = (full - public) / count / mails / 1024
    print(f'| Redis memory per mailbox ({count} claimed on 3 masters) | - | '
          f'{own_kib:.2f} KiB claimed from our own networks, {public_kib:.2f} KiB from a public '
          f'client of a /24 of its own; {mail_kib:.2f} KiB per mail of 2 KB | used_memory summed '
          'over the masters, before and after (mailbox_memory.py) |')


if __name__ == '__main__':
    main()
