"""A small client of the daemon's request protocol, written for the tests on
its own (it shares no code with the C++ client library), so that a fault in
one side cannot hide the same fault in the other.

One exchange: connect, read the 9-byte greeting (8 lower-case hex digits of
the salt and a newline), send the whole message at once, read the reply
until the daemon closes the connection.

Authenticated requests add a second line: the user, a blank and the 40 hex
digits of SHA-1(salt as 4 bytes big-endian + request line + user +
SHA-1(password)).

Run as a program it reads a JSON list of requests on standard input and
prints a JSON list of results, so that a test can run a whole table inside
a test host with one call:
    request: {"line": "J", "user": "admin", "password": "pw", "flip": null,
              "digest_override": null, "auth_line": null, "data": "", "raw": null,
              "hold": 0}
    result:  {"salt": "0000abcd", "reply": "<latin-1 text>", "error": null}
"""

import hashlib
import json
import socket
import sys
import time

PORT = 1195


def crc16(data: bytes) -> int:
    """CRC-16 with the reflected polynomial 0x8408, start 0xFFFF, no final
    inversion: the daemon's configuration CRC."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def password_digest(password: str) -> bytes:
    return hashlib.sha1(password.encode()).digest()


def request_digest(salt: int, line: bytes, user: str, pw_digest: bytes) -> str:
    h = hashlib.sha1()
    h.update(salt.to_bytes(4, "big"))
    h.update(line)
    h.update(user.encode())
    h.update(pw_digest)
    return h.hexdigest().upper()


def read_greeting(sock):
    greeting = b""
    while len(greeting) < 9:
        chunk = sock.recv(9 - len(greeting))
        if not chunk:
            break
        greeting += chunk
    return greeting


def read_all(sock):
    reply = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return reply
        reply += chunk


def flip_digit(digest, index):
    """The digest with the hex digit at `index` changed."""
    d = digest[index]
    return digest[:index] + ("1" if d == "0" else "0") + digest[index + 1:]


def build_message(salt, line, user=None, password=None, digest_override=None, data=b"", auth_line=None,
                  flip=None):
    """The request message for one exchange (bytes). `flip` changes one
    digit of the correct digest."""
    line_b = line.encode("latin-1") if isinstance(line, str) else line
    message = line_b + b"\n"
    if auth_line is not None:
        message += auth_line.encode("latin-1") + b"\n"
    elif user is not None:
        digest = digest_override or request_digest(salt, line_b, user, password_digest(password))
        if flip is not None:
            digest = flip_digit(digest, flip)
        message += ("%s %s\n" % (user, digest)).encode()
    return message + (data.encode("latin-1") if isinstance(data, str) else data)


def exchange(host, line=None, user=None, password=None, digest_override=None, data=b"", raw=None,
             auth_line=None, port=PORT, timeout=20, hold=0.0, flip=None):
    """One request. Returns (salt text, reply bytes). `raw` sends those bytes
    as the whole message; `hold` waits that long after the greeting."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect((host, port))
        greeting = read_greeting(sock)
        salt_text = greeting[:8].decode("latin-1")
        if hold:
            time.sleep(hold)
        if raw is not None:
            message = raw
        else:
            message = build_message(int(salt_text, 16), line, user, password, digest_override, data, auth_line,
                                    flip)
        if message:
            sock.sendall(message)
        return greeting.decode("latin-1"), read_all(sock)


def split_records(text):
    """Info record lines split into fields: blank-separated, a double-quoted
    text (with backslash escapes) counting as one field."""
    records = []
    for line in text.splitlines():
        fields, i, n = [], 0, len(line)
        while i < n:
            if line[i] == " ":
                i += 1
                continue
            if line[i] == '"':
                j, out = i + 1, ""
                while j < n and line[j] != '"':
                    if line[j] == "\\" and j + 1 < n:
                        j += 1
                    out += line[j]
                    j += 1
                fields.append(out)
                i = j + 1
            else:
                j = line.find(" ", i)
                j = n if j < 0 else j
                fields.append(line[i:j])
                i = j
        records.append(fields)
    return records


def main():
    requests = json.load(sys.stdin)
    host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    results = []
    for r in requests:
        try:
            raw = r.get("raw")
            greeting, reply = exchange(
                host, r.get("line"), r.get("user"), r.get("password"), r.get("digest_override"),
                r.get("data", ""), raw.encode("latin-1") if raw is not None else None,
                r.get("auth_line"), hold=r.get("hold", 0), flip=r.get("flip"))
            results.append({"greeting": greeting, "reply": reply.decode("latin-1"), "error": None})
        except OSError as e:
            results.append({"greeting": "", "reply": "", "error": str(e)})
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
