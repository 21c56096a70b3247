"""Ports for a benchmark script: each names a range of its own below 32768 (outside the kernel's
ephemeral range, so that no client's connection holds one) and takes its ports from it in turn,
skipping any that something on the machine holds."""
import socket


class Ports:
    def __init__(self, first, last):
        if not 1024 <= first <= last < 32768:
            raise ValueError(f'{first}-{last} is no range below 32768')
        self.first, self.last, self.next = first, last, first

    def take(self):
        while self.next <= self.last:
            port = self.next
            self.next += 1
            with socket.socket() as s:
                try:
                    s.bind(('127.0.0.1', port))
                except OSError:
                    continue
            return port
        raise RuntimeError(f'no more ports free in {self.first}-{self.last}')
