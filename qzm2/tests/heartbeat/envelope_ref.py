#!/usr/bin/python3
"""Independent reference for the heartbeat cipher envelope.

Derives key and IV the way EVP_BytesToKey does (SHA-1, 2 passes) with
hashlib, and runs the AES-256-CBC step through the openssl command line, so a
test can check the daemon's envelopes against code that shares nothing with it.

  envelope_ref.py open KEYSTRING ENVELOPE_HEX          -> plaintext hex
  envelope_ref.py seal KEYSTRING SALT_HEX CRC PLAIN_HEX -> envelope hex
"""
import hashlib
import subprocess
import sys


def bytes_to_key(password: bytes, salt: bytes, passes: int = 2):
    out = b""
    block = b""
    while len(out) < 48:
        block = hashlib.sha1(block + password + salt).digest()
        for _ in range(passes - 1):
            block = hashlib.sha1(block).digest()
        out += block
    return out[:32], out[32:48]


def aes(mode: str, key: bytes, iv: bytes, data: bytes) -> bytes:
    args = ["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()]
    if mode == "decrypt":
        args.append("-d")
    done = subprocess.run(args, input=data, capture_output=True, check=True)
    return done.stdout


def main(argv):
    if argv[1] == "open":
        keystring, envelope = argv[2].encode(), bytes.fromhex(argv[3])
        assert envelope[0] == 0xC2, "not an envelope"
        length = int.from_bytes(envelope[2:4], "big")
        key, iv = bytes_to_key(keystring, envelope[22:30])
        print(aes("decrypt", key, iv, envelope[30:length]).hex())
    elif argv[1] == "seal":
        keystring, salt = argv[2].encode(), bytes.fromhex(argv[3])
        crc, plain = int(argv[4]), bytes.fromhex(argv[5])
        key, iv = bytes_to_key(keystring, salt)
        cipher = aes("encrypt", key, iv, plain)
        header = bytes([0xC2, 0]) + (len(cipher) + 30).to_bytes(2, "big")
        header += plain[6:22] + crc.to_bytes(2, "big") + salt
        print((header + cipher).hex())
    else:
        raise SystemExit("usage: envelope_ref.py open|seal ...")


if __name__ == "__main__":
    main(sys.argv)
