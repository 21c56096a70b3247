"""HTTPS spoken by hand, for benchmark scripts that must choose each connection's source address
and receive buffer, or leave a reply unread: a request's bytes, a connection, one whole reply."""
import re
import socket
import sys


def post(path, form, cookie=None):
    body = form.encode()
    return (f'POST {path} HTTP/1.1\r\nHost: localhost\r\n'
            'Content-Type: application/x-www-form-urlencoded\r\n'
            f'Content-Length: {len(body)}\r\n' + (f'Cookie: {cookie}\r\n' if cookie else '')
            + '\r\n').encode() + body


def connect(context, port, source, receive_buffer=None, timeout=10):
    raw = socket.socket()
    raw.settimeout(timeout)
    if receive_buffer:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    raw.bind((source, 0))
    raw.connect(('127.0.0.1', port))
    return context.wrap_socket(raw, server_hostname='localhost')


def reply(tls):
    """One HTTP reply of a Content-Length: its head, as text, and its body."""
    data = b''
    while b'\r\n\r\n' not in data:
        data += tls.recv(65536) or sys.exit('the service closed the connection')
    head, _, body = data.partition(b'\r\n\r\n')
    length = int(re.search(rb'Content-Length: (\d+)', head).group(1))
    while len(body) < length:
        body += tls.recv(1 << 20) or sys.exit('the service closed the connection')
    return head.decode('latin-1'), body
