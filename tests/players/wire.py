"""The bytes the test clients and servers speak: RTMP's AMF0 values and
type-0 chunks, and FLV tags as they come off a stream."""
import socket
import struct
import time


def amf_string(text):
    b = text.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_number(n):
    return b"\x00" + struct.pack(">d", n)


def amf_object(props):
    out = b"\x03"
    for k, v in props.items():
        out += struct.pack(">H", len(k)) + k.encode() + amf_string(v)
    return out + b"\x00\x00\x09"


def chunk_header(csid, kind, stream, length):
    """A type-0 chunk header (csid 64 and up in the 3-byte form)."""
    basic = bytes([csid]) if csid < 64 else bytes([1]) + (csid - 64).to_bytes(2, "little")
    return (basic + (0).to_bytes(3, "big") + length.to_bytes(3, "big") + bytes([kind]) +
            struct.pack("<I", stream))


def rtmp_message(csid, kind, stream, payload):
    """One type-0 chunk: the chunk size must be set large enough first."""
    return chunk_header(csid, kind, stream, len(payload)) + payload


def set_chunk_size(size):
    return rtmp_message(2, 1, 0, struct.pack(">I", size))


def rtmp_connect(port, timeout=5, rcvbuf=None):
    """A connection to 127.0.0.1:PORT past RTMP's simple handshake (C0 C1,
    S0 S1 S2, C2); `rcvbuf`: its receive buffer, set before it connects."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.sendall(b"\x03" + bytes(1536))
    got = b""
    while len(got) < 3073:
        chunk = s.recv(8192)
        if not chunk:
            raise EOFError("closed in the handshake")
        got += chunk
    s.sendall(got[1:1537])
    return s


def read_answers(s, seconds, until=None, poll=0.2):
    """What the peer sends within `seconds`: until it closes, or until the
    bytes `until` are among what it sent."""
    s.settimeout(poll)
    got = b""
    deadline = time.monotonic() + seconds
    while (until is None or until not in got) and time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        got += chunk
    return got


class BadTag(Exception):
    pass


def flv_tags(buf, pos):
    """The whole FLV tags in buf from pos: (kind, ms, body, end) each, end
    where the next begins. BadTag on a wrong PreviousTagSize."""
    while len(buf) - pos >= 15:
        size = int.from_bytes(buf[pos + 1:pos + 4], "big")
        if len(buf) - pos < 15 + size:
            return
        kind = buf[pos]
        ms = int.from_bytes(buf[pos + 4:pos + 7], "big") | buf[pos + 7] << 24
        if int.from_bytes(buf[pos + 11 + size:pos + 15 + size], "big") != 11 + size:
            raise BadTag(f"bad PreviousTagSize at {pos}")
        yield kind, ms, buf[pos + 11:pos + 11 + size], pos + 15 + size
        pos += 15 + size
