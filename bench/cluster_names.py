#!/usr/bin/env python3
"""Mailbox names spread evenly over a Redis Cluster's slots, so that a benchmark's load meets each
master alike: COUNT names a prefix (PREFIX0, PREFIX1, ...), COUNT / PARTS of them in each PARTS-th
of the slots, away from each part's edges (where redis-cli's split of the slots may round). One
name a line, prefix by prefix.

  cluster_names.py PARTS COUNT PREFIX...
"""
import sys

DOMAIN = 'lapse.localhost'


def key_slot(key):
    """Redis Cluster's slot of a key: CRC16 (XMODEM) of its hash tag, or of the whole key."""
    start = key.find('{')
    end = key.find('}', start + 1)
    if start >= 0 and end > start + 1:
        key = key[start + 1:end]
    crc = 0
    for byte in key.encode():
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc % 16384


def spread(prefix, count, parts):
    taken, n = [0] * parts, 0
    while sum(taken) < count:
        part, offset = divmod(key_slot(f'lapse:{{{prefix}{n}@{DOMAIN}}}:box') * parts, 16384)
        if 16 <= offset <= 16384 - 16 and taken[part] < count // parts:
            taken[part] += 1
            yield f'{prefix}{n}'
        n += 1


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    parts, count = int(sys.argv[1]), int(sys.argv[2])
    if parts < 1 or count % parts:
        raise SystemExit(f'{count} names do not spread evenly over {parts} parts')
    for prefix in sys.argv[3:]:
        print(*spread(prefix, count, parts), sep='\n')


if __name__ == '__main__':
    main()
