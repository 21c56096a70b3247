#!/usr/bin/env python3
"""The mails the fetch and SMTP rows carry, as users get them: a plain-text mail and an HTML mail,
each of 2 KB of body, and a newsletter (multipart/related, HTML whose picture is an inline cid:
part of 512 KiB, the largest the service shows in place). Made the same each time, so that every
run fetches the same reply.

  mails.py write plain|html|newsletter FILE      the message with LF line ends (smtp-source -F
                                                  ends each line with CRLF itself)
  mails.py send PORT ADDRESS plain|html|newsletter COUNT
                                                  COUNT of them to ADDRESS over one SMTP session
"""
import base64
import random
import smtplib
import struct
import sys
import zlib

BODY = 2048  # bytes of body of the 2 KB mails
PICTURE = 512 << 10  # bytes of the newsletter's picture

WORDS = ('the order ships today and the invoice is attached below please keep this code for your '
         'records your account was opened from a new device if this was you there is nothing to do '
         'reply to this mail with any question about the delivery window or the refund').split()


def prose(rng, size, line=72):
    """Lines of words, exactly `size` bytes with their LF ends."""
    text, current = '', ''
    while len(text) + len(current) < size:
        word = rng.choice(WORDS)
        if len(current) + len(word) + 1 > line:
            text, current = text + current + '\n', ''
        current += (' ' if current else '') + word
    return (text + current)[:size - 1].rstrip(' ') + '\n' * (1 + size - 1 - len((text + current)[:size - 1].rstrip(' ')))


def html(rng, size):
    """A mail's HTML of paragraphs and links, exactly `size` bytes, a comment filling the rest."""
    head, tail = '<html><body>\n<h1>This week</h1>\n', '</body></html>\n'
    page, n = head, 0
    while True:
        words = ' '.join(rng.choice(WORDS) for _ in range(rng.randint(12, 24)))
        para = f'<p>{words} <a href="https://example.org/item/{n}">read more</a></p>\n'
        if len(page) + len(para) + len(tail) + 8 > size:
            break
        page += para
        n += 1
    return page + '<!--' + ' ' * (size - len(page) - len(tail) - 8) + '-->\n' + tail


def png(size, rng):
    """A PNG of noise over a gradient, padded with a text chunk to exactly `size` bytes."""
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    width, height = 512, 320
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        rows += bytes((x // 2 + rng.randrange(64)) & 0xff if c == 0 else (y // 2 + rng.randrange(64)) & 0xff
                      for x in range(width) for c in range(3))
    start = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
    body = chunk(b'IDAT', zlib.compress(bytes(rows), 9))
    end = chunk(b'IEND', b'')
    pad = size - len(start) - len(body) - len(end) - 12 - len(b'Comment\0')
    if pad < 0:
        raise SystemExit(f'the picture is {-pad} bytes over {size}')
    return start + body + chunk(b'tEXt', b'Comment\0' + b'.' * pad) + end


def message(kind):
    rng = random.Random(kind)
    head = ['From: Bench Shop <news@example.org>', 'To: reader@lapse.localhost',
            'Date: Mon, 07 Dec 2026 09:30:00 +0000', f'Message-ID: <{kind}@example.org>',
            'MIME-Version: 1.0']
    if kind == 'plain':
        head += ['Subject: Your order has shipped', 'Content-Type: text/plain; charset=utf-8',
                 'Content-Transfer-Encoding: 8bit']
        return '\n'.join(head) + '\n\n' + prose(rng, BODY)
    if kind == 'html':
        head += ['Subject: This week at the shop', 'Content-Type: text/html; charset=utf-8',
                 'Content-Transfer-Encoding: 8bit']
        return '\n'.join(head) + '\n\n' + html(rng, BODY)
    if kind == 'newsletter':
        img = '<img src="cid:picture@example.org" alt="picture">\n'
        page = html(rng, BODY - len(img)).replace('<h1>This week</h1>\n', '<h1>This week</h1>\n' + img)
        picture = base64.encodebytes(png(PICTURE, rng)).decode()
        head += ['Subject: Newsletter with a picture',
                 'Content-Type: multipart/related; boundary="rel"; type="text/html"']
        return ('\n'.join(head) + '\n\n--rel\nContent-Type: text/html; charset=utf-8\n'
                'Content-Transfer-Encoding: 8bit\n\n' + page +
                '--rel\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n'
                'Content-ID: <picture@example.org>\nContent-Disposition: inline; filename="picture.png"\n\n'
                + picture + '--rel--\n')
    raise SystemExit(f'no mail kind {kind}')


def main():
    if len(sys.argv) == 4 and sys.argv[1] == 'write':
        with open(sys.argv[3], 'w', newline='\n') as out:
            out.write(message(sys.argv[2]))
    elif len(sys.argv) == 6 and sys.argv[1] == 'send':
        port, to, kind, count = int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
        text = message(kind).replace('\n', '\r\n')
        with smtplib.SMTP('127.0.0.1', port, timeout=30) as s:
            # Each a mail of its own: the same bytes again are a retry, which a mailbox keeps once.
            for i in range(count):
                s.sendmail('news@example.org', [to],
                           text.replace(f'<{kind}@', f'<{kind}.{i}@', 1).encode())
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main()
