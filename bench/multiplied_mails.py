#!/usr/bin/env python3
"""The service's peak memory while mails that the served form could multiply arrive at once.

Starts the service with loopback counted as strangers (--own-networks 192.0.2.0/24), claims one
address, and sends it MAILS messages of about 10 MB at once over SMTP, each a body of tabs (the
character that plain text's spacing once wrote as up to 48 bytes). Prints one table row: the
service's peak resident memory (VmHWM), whether it lived, and what SMTP answered. Loopback only
(ports 20700-20799); it ends within two minutes.

  multiplied_mails.py SERVICE PKI_DIR [--mails 4]
"""
import argparse
import http.client
import smtplib
import ssl
import subprocess
import threading
import time

from ports import Ports

DOMAIN = 'lapse.localhost'
PORTS = Ports(20700, 20799)  # this script's own, on loopback


def peak_kib(pid):
    with open(f'/proc/{pid}/status') as status:
        for line in status:
            if line.startswith('VmHWM'):
                return int(line.split()[1])
    return 0


def main():
    args = argparse.ArgumentParser()
    args.add_argument('service')
    args.add_argument('pki')
    args.add_argument('--mails', type=int, default=4)
    a = args.parse_args()
    api, smtp = PORTS.take(), PORTS.take()
    service = subprocess.Popen([a.service, '--api', f'127.0.0.1:{api}', '--smtp',
                                f'127.0.0.1:{smtp}', '--own-networks', '192.0.2.0/24',
                                '--domain', DOMAIN, '--cert', f'{a.pki}/server.pem',
                                '--key', f'{a.pki}/server.key'], stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        tls = ssl.create_default_context(cafile=f'{a.pki}/ca.pem')
        claim = http.client.HTTPSConnection('localhost', api, context=tls, timeout=10)
        claim.request('POST', '/api/email_apply', f'email_name=tabs&site=%40{DOMAIN}',
                      {'Content-Type': 'application/x-www-form-urlencoded'})
        claim.getresponse().read()
        message = ('Subject: tabs\r\n\r\n' + ('\t' * 998 + '\r\n') * 10000).encode()
        answers = []

        def send():
            try:
                with smtplib.SMTP('127.0.0.1', smtp, timeout=60) as s:
                    s.sendmail('a@example.com', [f'tabs@{DOMAIN}'], message)
                    answers.append('250')
            except smtplib.SMTPException as e:
                answers.append(str(e)[:40])

        senders = [threading.Thread(target=send) for _ in range(a.mails)]
        for s in senders:
            s.start()
        for s in senders:
            s.join(90)
        time.sleep(0.5)
        alive = service.poll() is None
        peak = peak_kib(service.pid) / 1024 if alive else float('nan')
        print(f'| {a.mails} mails of {len(message) / 1e6:.0f} MB of tabs at once over SMTP | '
              f'alive, peak RSS under 1 GiB | peak RSS {peak:.0f} MiB | '
              f'{"alive" if alive else "ended"}; answered {", ".join(sorted(answers))} |')
    finally:
        service.terminate()
        service.wait(10)


if __name__ == '__main__':
    main()
