#!/usr/bin/env python3
"""Reference values for secure_messaging_test.cpp, written from the protocol alone with
python3-cryptography (AES, CMAC) and hashlib; it shares nothing with the library.

Run once; its output is pasted into the test. Kept here so the values can be re-derived.
"""
import hashlib

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KIFD = bytes(range(0x00, 0x20))
KICC = bytes(range(0xA0, 0xC0))
RND_ICC = bytes.fromhex("1122334455667788")
RND_IFD = bytes.fromhex("99AABBCCDDEEFF00")
# A counter two steps from wrapping around 2^128.
WRAP_ICC = bytes.fromhex("FFFFFFFFFFFFFFFF")
WRAP_IFD = bytes.fromhex("FFFFFFFFFFFFFFFE")


def derive(kifd, kicc, rnd_icc, rnd_ifd):
    k = bytes(a ^ b for a, b in zip(kifd, kicc))
    kenc = hashlib.sha256(k + b"\x00\x00\x00\x01").digest()[:16]
    kmac = hashlib.sha256(k + b"\x00\x00\x00\x02").digest()[:16]
    ssc = int.from_bytes(rnd_icc + rnd_ifd, "big")
    return kenc, kmac, ssc


def b16(n):
    return (n % (1 << 128)).to_bytes(16, "big")


def pad(b):
    b = b + b"\x80"
    return b + b"\x00" * (-len(b) % 16)


def aes_block(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def cbc(key, iv, data, enc=True):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    x = c.encryptor() if enc else c.decryptor()
    return x.update(data) + x.finalize()


def mac8(key, data):
    assert len(data) % 16 == 0 and data
    c = cmac.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()[:8]


def tlv(tag, value):
    n = len(value)
    if n < 0x80:
        head = bytes([n])
    elif n < 0x100:
        head = bytes([0x81, n])
    else:
        head = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + value


def wrap(kenc, kmac, ssc, cmd):
    """Protects cmd with counter value ssc (already incremented)."""
    cla, ins, p1, p2 = cmd[:4]
    data, le = b"", None
    if len(cmd) == 5:
        le = cmd[4]
    elif len(cmd) > 5:
        lc = cmd[4]
        data = cmd[5:5 + lc]
        if len(cmd) == 6 + lc:
            le = cmd[-1]
    header = bytes([cla | 0x0C, ins, p1, p2])
    objs = b""
    if data:
        iv = aes_block(kenc, b16(ssc))
        objs += tlv(0x87, b"\x01" + cbc(kenc, iv, pad(data)))
    if le is not None:
        objs += bytes([0x97, 0x01, le])
    inp = b16(ssc) + pad(header)
    if objs:
        inp = pad(inp + objs)
    objs += b"\x8e\x08" + mac8(kmac, inp)
    assert len(objs) <= 255
    return header + bytes([len(objs)]) + objs


def answer(kenc, kmac, ssc, data, sw, outer=b"\x90\x00", cipher_override=None):
    """A protected answer for counter value ssc."""
    do87 = b""
    if data is not None:
        iv = aes_block(kenc, b16(ssc))
        body = cipher_override if cipher_override is not None else b"\x01" + cbc(kenc, iv, pad(data))
        do87 = tlv(0x87, body)
    do99 = tlv(0x99, sw)
    m = mac8(kmac, pad(b16(ssc) + do87 + do99))
    return do87 + do99 + b"\x8e\x08" + m + outer


def pattern(n, seed=5):
    return bytes((i * 37 + seed) & 0xFF for i in range(n))


def hx(b):
    return b.hex().upper()


def main():
    kenc, kmac, ssc0 = derive(KIFD, KICC, RND_ICC, RND_IFD)
    print("// derive")
    print(f'kenc "{hx(kenc)}"\nkmac "{hx(kmac)}"\nssc "{hx(b16(ssc0))}"')
    wkenc, wkmac, wssc0 = derive(KIFD, KICC, WRAP_ICC, WRAP_IFD)
    print(f'wrap kenc "{hx(wkenc)}"\nwrap kmac "{hx(wkmac)}"')

    def apdu(head, data=b"", le=None):
        out = bytes.fromhex(head)
        if data:
            out += bytes([len(data)]) + data
        if le is not None:
            out += bytes([le])
        return out

    cases = [
        ("case 1", apdu("00200000")),
        ("case 2", apdu("00B00000", le=0xDF)),
        ("case 2, Le 00", apdu("00B00000", le=0x00)),
        ("case 3, 8 bytes", apdu("00200000", pattern(8))),
        ("case 3, 16 bytes", apdu("00200000", pattern(16))),
        ("case 3, 127 bytes", apdu("00D60000", pattern(127))),
        ("case 3, 239 bytes", apdu("00D60000", pattern(239))),
        ("case 4, 16 bytes", apdu("00880000", pattern(16), le=0x00)),
        ("case 4, 223 bytes", apdu("002A9E9A", pattern(223), le=0x80)),
        ("proprietary class", apdu("90B80000", le=0x07)),
    ]
    print("// wrap at ssc0 + 1")
    for name, cmd in cases:
        print(f'{{"{name}", "{hx(cmd)}", "{hx(wrap(kenc, kmac, ssc0 + 1, cmd))}"}},')
    print("// wrap at the counter's last value")
    cmd = apdu("00200000", pattern(8))
    print(f'{{"{hx(cmd)}", "{hx(wrap(wkenc, wkmac, wssc0 + 1, cmd))}"}}')

    s = ssc0 + 2
    blk = pad(bytes.fromhex("ABCD"))
    iv = aes_block(kenc, b16(s))
    print("// unwrap at ssc0 + 2 (after one wrap)")
    answers = [
        ("status only", answer(kenc, kmac, s, None, b"\x90\x00"), "9000"),
        ("one block of data", answer(kenc, kmac, s, bytes.fromhex("ABCD"), b"\x90\x00"), "ABCD9000"),
        ("card status 62 82 under outer 90 00", answer(kenc, kmac, s, None, b"\x62\x82"), "6282"),
        ("card status 6A 82 with outer 6A 82", answer(kenc, kmac, s, None, b"\x6a\x82", b"\x6a\x82"),
         "6A82"),
        ("data filling whole blocks", answer(kenc, kmac, s, pattern(32), b"\x90\x00"),
         hx(pattern(32)) + "9000"),
        ("256 bytes of data (82 length form)", answer(kenc, kmac, s, pattern(256, 9), b"\x90\x00"),
         hx(pattern(256, 9)) + "9000"),
        ("long 81 length form", answer(kenc, kmac, s, pattern(200, 3), b"\x63\xC2"),
         hx(pattern(200, 3)) + "63C2"),
    ]
    for name, a, plain in answers:
        print(f'{{"{name}", "{hx(a)}", "{plain}"}},')

    good = answer(kenc, kmac, s, bytes.fromhex("ABCD"), b"\x90\x00")
    flipped = bytearray(good)
    flipped[-3] ^= 0x01  # last MAC byte
    do99 = tlv(0x99, b"\x90\x00")

    def with_mac(objs_for_mac, objs_out, outer=b"\x90\x00"):
        return objs_out + b"\x8e\x08" + mac8(kmac, pad(b16(s) + objs_for_mac)) + outer

    enc_ab = b"\x01" + cbc(kenc, iv, blk)
    do87 = tlv(0x87, enc_ab)
    no_marker = b"\x01" + cbc(kenc, iv, bytes.fromhex("ABCD") + b"\x00" * 14)
    print("// unwrap faults")
    faults = [
        ("MAC bit flipped", bytes(flipped)),
        ("bare status word", bytes.fromhex("6A82")),
        ("one byte before the status word", bytes.fromhex("99") + b"\x90\x00"),
        ("objects 87, 8E, 99", do87 + b"\x8e\x08" + mac8(kmac, pad(b16(s) + do87 + do99)) + do99 + b"\x90\x00"),
        ("objects 99, 87, 8E", do99 + do87 + b"\x8e\x08" + mac8(kmac, pad(b16(s) + do99 + do87)) + b"\x90\x00"),
        ("DO 99 of 3 bytes", with_mac(tlv(0x99, b"\x90\x00\x00"), tlv(0x99, b"\x90\x00\x00"))),
        ("DO 99 of 1 byte", with_mac(tlv(0x99, b"\x90"), tlv(0x99, b"\x90"))),
        ("DO 8E of 4 bytes", do99 + b"\x8e\x04" + mac8(kmac, pad(b16(s) + do99))[:4] + b"\x90\x00"),
        ("no DO 8E", do99 + b"\x90\x00"),
        ("no DO 99", do87 + b"\x8e\x08" + mac8(kmac, pad(b16(s) + do87)) + b"\x90\x00"),
        ("extra DO 97", with_mac(bytes.fromhex("970100") + do99, bytes.fromhex("970100") + do99)),
        ("trailing byte after DO 8E", good[:-2] + b"\x00" + b"\x90\x00"),
        ("object length past the end", bytes.fromhex("99059000") + b"\x90\x00"),
        ("padding indicator 02", with_mac(tlv(0x87, b"\x02" + enc_ab[1:]) + do99,
                                          tlv(0x87, b"\x02" + enc_ab[1:]) + do99)),
        ("indicator without ciphertext", with_mac(tlv(0x87, b"\x01") + do99, tlv(0x87, b"\x01") + do99)),
        ("empty DO 87", with_mac(tlv(0x87, b"") + do99, tlv(0x87, b"") + do99)),
        ("ciphertext of 15 bytes", with_mac(tlv(0x87, enc_ab[:16]) + do99, tlv(0x87, enc_ab[:16]) + do99)),
        ("ciphertext of 17 bytes", with_mac(tlv(0x87, enc_ab + b"\x00") + do99,
                                            tlv(0x87, enc_ab + b"\x00") + do99)),
        ("plaintext without padding marker", with_mac(tlv(0x87, no_marker) + do99,
                                                      tlv(0x87, no_marker) + do99)),
        ("MAC of the command's counter", answer(kenc, kmac, ssc0 + 1, None, b"\x90\x00")),
        ("MAC of the next counter", answer(kenc, kmac, ssc0 + 3, None, b"\x90\x00")),
    ]
    for name, a in faults:
        print(f'{{"{name}", "{hx(a)}"}},')

    # Wrapped answer at the wrapped-around counter (ssc0 + 2 == 0 mod 2^128).
    print("// unwrap at the wrapped counter")
    wrapped = answer(wkenc, wkmac, wssc0 + 2, bytes.fromhex("0102"), bytes.fromhex("9000"))
    print(f'"{hx(wrapped)}"')


if __name__ == "__main__":
    main()
