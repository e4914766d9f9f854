"""What the serve test clients share: reading an HTTP answer from a socket
on loopback, and its status code."""
import socket


def read_all(s, limit=1 << 20):
    """Until the server closes, `limit` bytes, a timeout or a reset."""
    data = b""
    try:
        while len(data) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def status(data):
    """The status code of an HTTP answer, or None."""
    try:
        return int(data.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return None
