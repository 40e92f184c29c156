#!/usr/bin/env python3
"""Writes the seed corpus of the tolvane fuzz targets: a few well-formed
packets of each kind and a few that sit on a boundary (unterminated names,
options that run past the end, a datagram one byte short).

    python3 fuzz/tolvane/make_corpus.py [DIR]   # default: corpus/ beside this file
"""
import os
import struct
import sys

OUI = bytes([0x02, 0x4E, 0x57])
COOKIE = bytes([99, 130, 83, 99])


def announcement(name: bytes, first=b"\x00\x01\x02\x03") -> bytes:
    mac = OUI + bytes([0x00, 0x4A, 0x02])
    ip = bytes([192, 168, 74, 2])
    return (first + bytes(4) + mac + ip + name + bytes(64)).ljust(82, b"\0")[:82]


def bootp(options: bytes, cookie=COOKIE, hlen=6, sname=b"", length=None) -> bytes:
    packet = bytearray(236)
    packet[0] = 1  # op: request
    packet[1] = 1  # htype: Ethernet
    packet[2] = hlen
    packet[4:8] = struct.pack("!I", 0x1234ABCD)  # xid
    packet[28:34] = OUI + bytes([0x00, 0x00, 0x07])
    packet[44:44 + len(sname)] = sname
    packet += cookie + options
    if length is not None:
        packet = packet[:length].ljust(length, b"\0")
    return bytes(packet)


def option(code: int, data: bytes) -> bytes:
    return bytes([code, len(data)]) + data


def tftp(opcode: int, *fields: bytes) -> bytes:
    return struct.pack("!H", opcode) + b"".join(fields)


SEEDS = {
    "announcement_fuzz": {
        "named": announcement(b"box-1\0"),
        "unnamed": announcement(b""),
        "full-name": announcement(b"n" * 64),
        "all-ones": announcement(b"box-1\0", first=b"\xff\xff\xff\xff"),
        "short": announcement(b"box-1\0")[:81],
    },
    "dhcp_request_fuzz": {
        "discover-pxa": bootp(option(53, b"\x01") + option(12, b"qornpxa01") + b"\xff"),
        "request": bootp(option(53, b"\x03") + option(50, bytes([192, 168, 0, 100]))
                         + option(12, b"box\0") + b"\xff"),
        "bootp-no-cookie": bootp(b"", cookie=bytes(4), length=300),
        "bootp-no-type": bootp(option(12, b"unit") + b"\xff", length=300),
        "padded-options": bootp(b"\0\0\0" + option(53, b"\x01") + b"\xff"),
        "sname-set": bootp(option(53, b"\x01") + b"\xff", sname=b"other-server"),
        "long-hlen": bootp(option(53, b"\x01") + b"\xff", hlen=200),
        "option-past-end": bootp(option(53, b"\x01") + bytes([12, 40]) + b"qorn"),
        "minimum": bootp(b"", length=236),
        "too-short": bootp(b"", length=235),
    },
    "dhcp_option_fuzz": {
        "type": bytes([53]) + option(53, b"\x01") + b"\xff",
        "host-after-pads": bytes([12]) + b"\0\0" + option(53, b"\x03") + option(12, b"qornpxa") + b"\xff",
        "past-end": bytes([12]) + bytes([12, 9]) + b"abc",
        "after-end": bytes([12]) + b"\xff" + option(12, b"x"),
        "length-byte-missing": bytes([12]) + bytes([12]),
    },
    "tftp_request_fuzz": {
        "kernel": tftp(1, b"kernel.img\0", b"octet\0"),
        "initrd-pxa": tftp(1, b"initrd-pxa.img\0", b"octet\0blksize\0512\0"),
        "beside": tftp(1, b"a.bin\0", b"octet\0"),
        "link-out": tftp(1, b"out\0", b"octet\0"),
        "link-up": tftp(1, b"up\0", b"netascii\0"),
        "dot-dot": tftp(1, b"..\\a.bin\0", b"octet\0"),
        "no-mode": tftp(1, b"kernel.img\0"),
        "unterminated": tftp(1, b"kernel.img"),
        "write": tftp(2, b"kernel.img\0", b"octet\0"),
        "ack": tftp(4) + b"\x00\x01",
        "one-byte": b"\x00",
    },
    # Real output of `ip -json` (this machine when the corpus was made),
    # and the shapes it takes elsewhere.
    "ip_json_fuzz": {
        "route-main": (
                 b'[{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},{'
                 b'"dst":"192.0.2.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.0.2.2","flags":[]}]\n'
        ),
        "route-local": (
                 b'[{"type":"local","dst":"127.0.0.0/8","dev":"lo","protocol":"kernel","scope":"host","prefsrc":"127.0.0.1","flags":[]},{'
                 b'"type":"local","dst":"127.0.0.1","dev":"lo","protocol":"kernel","scope":"host","prefsrc":"127.0.0.1","flags":[]},{'
                 b'"type":"broadcast","dst":"127.255.255.255","dev":"lo","protocol":"kernel","scope":"link","prefsrc":"127.0.0.1","flags":[]},{'
                 b'"type":"local","dst":"192.0.2.2","dev":"eth0","protocol":"kernel","scope":"host","prefsrc":"192.0.2.2","flags":[]},{'
                 b'"type":"broadcast","dst":"192.0.2.255","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.0.2.2","flags":[]}]\n'
        ),
        "route-all": (
                 b'[{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},{'
                 b'"dst":"192.0.2.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.0.2.2","flags":[]},{'
                 b'"type":"local","dst":"127.0.0.0/8","dev":"lo","table":"local","protocol":"kernel","scope":"host","prefsrc":"127.0.0.1","flags":[]},{'
                 b'"type":"local","dst":"127.0.0.1","dev":"lo","table":"local","protocol":"kernel","scope":"host","prefsrc":"127.0.0.1","flags":[]},{'
                 b'"type":"broadcast","dst":"127.255.255.255","dev":"lo","table":"local","protocol":"kernel","scope":"link","prefsrc":"127.0.0.1","flags":[]},{'
                 b'"type":"local","dst":"192.0.2.2","dev":"eth0","table":"local","protocol":"kernel","scope":"host","prefsrc":"192.0.2.2","flags":[]},{'
                 b'"type":"broadcast","dst":"192.0.2.255","dev":"eth0","table":"local","protocol":"kernel","scope":"link","prefsrc":"192.0.2.2","flags":[]},{'
                 b'"dst":"fd00::/64","dev":"eth0","protocol":"kernel","metric":256,"flags":[],"pref":"medium"},{'
                 b'"dst":"fe80::/64","dev":"eth0","protocol":"kernel","metric":256,"flags":[],"pref":"medium"},{'
                 b'"dst":"default","gateway":"fd00::1","dev":"eth0","metric":1024,"flags":[],"pref":"medium"},{'
                 b'"type":"local","dst":"::1","dev":"lo","table":"local","protocol":"kernel","metric":0,"flags":[],"pref":"medium"},{'
                 b'"type":"local","dst":"fd00::2","dev":"eth0","table":"local","protocol":"kernel","metric":0,"flags":[],"pref":"medium"},{'
                 b'"type":"local","dst":"fe80::fc:ff:fe00:1","dev":"eth0","table":"local","protocol":"kernel","metric":0,"flags":[],"pref":"medium"},{'
                 b'"type":"multicast","dst":"ff00::/8","dev":"eth0","table":"local","protocol":"kernel","metric":256,"flags":[],"pref":"medium"}]\n'
        ),
        "neigh": (
                 b'[{"dst":"192.0.2.1","dev":"eth0","lladdr":"02:fc:00:00:00:05","state":["STALE"]},{'
                 b'"dst":"fd00::1","dev":"eth0","state":["FAILED"]}]\n'
        ),
        "multipath": b'[{"dst":"default","protocol":"static","metric":5,"flags":[],"nexthops":['
                     b'{"gateway":"10.0.0.1","dev":"eth0","weight":1,"flags":[]},'
                     b'{"gateway":"10.0.1.1","dev":"eth1","weight":1,"flags":[]}]}]\n',
        "types": b'[{"type":"unreachable","dst":"10.9.0.0/16","flags":[]},'
                 b'{"type":"blackhole","dst":"10.8.0.0/16","protocol":"static","flags":[]}]\n',
        "permanent": b'[{"dst":"192.168.0.100","dev":"eth1","lladdr":"02:4e:57:00:00:07",'
                     b'"state":["PERMANENT"]}]\n',
        "empty": b"[]\n",
        "ip-error": b"Error: any valid prefix is expected rather than \"x\".\n",
        "cut": b'[{"dst":"default","gateway":"192.0.2.1","dev":"et',
    },
}


def main() -> None:
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    for target, seeds in SEEDS.items():
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
