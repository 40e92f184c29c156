#!/usr/bin/env python3
"""The capturing and converting half of scripts/make_fuzz_seeds.sh.

Each subcommand turns real inputs into seed files of one or more fuzz
targets, written as OUT/TARGET/NAME. The inputs are real: files that the
programs wrote, pages and replies that the simulated units and the mail
server answered, datagrams that net-snmp's tools, tftp clients and the kernel
sent. Run by make_fuzz_seeds.sh, which starts the peers; see there.
"""
import argparse
import hashlib
import http.client
import os
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import zipfile

OUT = "."


def seed(target, name, data):
    folder = os.path.join(OUT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def be16(n):
    return struct.pack("!H", n)


# ---- firmware files (fleetsim write-firmware) --------------------------------

def cmd_firmware(args):
    password = args.password.encode()
    for path in args.files:
        name = os.path.splitext(os.path.basename(path))[0]
        data = open(path, "rb").read()
        seed("firmware_check_fuzz", name, data)
        if not zipfile.is_zipfile(path):
            # A Linux image: as uploaded to both generations of unit, and cut
            # short in the header and in the data.
            kind = 0 if name == "tiribox" else 1
            seed("image_header_fuzz", name, bytes([kind]) + data)
            seed("image_header_fuzz", name + "-old", bytes([kind | 2]) + data)
            seed("image_header_fuzz", name + "-header-only", bytes([kind]) + data[:4096])
            # The other kind's image: the operator picked the wrong file.
            seed("image_header_fuzz", name + "-other-kind", bytes([kind ^ 1]) + data)
            seed("firmware_check_fuzz", name + "-header-only", data[:4096])
            continue
        # A package: the archive for the tool's reader (the last byte cuts
        # its short reads), the member names, and each member as the loaders
        # get it (decrypted).
        seed("tool_archive_fuzz", name, data + bytes([40]))
        with zipfile.ZipFile(path) as z:
            names = z.namelist()
            seed("vardabox_members_fuzz", name, "\n".join(names).encode())
            seed("vardabox_members_fuzz", name + "-reversed", "\n".join(reversed(names)).encode())
            for member in names:
                body = z.read(member, pwd=password)
                stem = name + "-" + member.replace("/", "_")
                if member.endswith(".enc"):
                    # console loader: type 2 (index 0), encoded (bit 2)
                    seed("fuzz_microcode_console_loader", stem, bytes([0x04]) + body)
                    # tool loader: encoded (bit 0)
                    seed("fuzz_microcode_tool_loader", stem, bytes([0x01]) + body)
                elif member.endswith(".bin"):
                    seed("fuzz_microcode_console_loader", stem, bytes([0x02]) + body)
                    seed("fuzz_microcode_tool_loader", stem, bytes([0x00]) + body)
                elif member.endswith(".gif"):
                    seed("fuzz_microcode_console_loader", stem, bytes([0x01]) + body)
                    seed("fuzz_microcode_tool_loader", stem, bytes([0x02]) + body)
        # The package rewritten with members the tool reads differently:
        # stored and deflated, with and without the password.
        for method, label in ((zipfile.ZIP_STORED, "stored"), (zipfile.ZIP_DEFLATED, "deflated")):
            out = os.path.join(args.work, name + "-" + label + ".zip")
            with zipfile.ZipFile(path) as z, zipfile.ZipFile(out, "w", method) as w:
                for member in z.namelist():
                    w.writestr(member, z.read(member, pwd=password)[:2048])
            seed("tool_archive_fuzz", name + "-plain-" + label, open(out, "rb").read() + bytes([7]))
        # The same members encrypted by Info-ZIP's zip, under the firmware
        # archive password and under another one (wrong password paths).
        members_dir = os.path.join(args.work, name + "-members")
        os.makedirs(members_dir, exist_ok=True)
        with zipfile.ZipFile(path) as z:
            files = []
            for member in z.namelist():
                files.append(os.path.join(members_dir, os.path.basename(member)))
                with open(files[-1], "wb") as f:
                    f.write(z.read(member, pwd=password))
        for pwd, label in ((args.password, "infozip"), ("not-" + args.password, "infozip-other")):
            out = os.path.join(args.work, name + "-" + label + ".zip")
            subprocess.run(["zip", "-q", "-j", "-P", pwd, out] + files, check=True)
            data = open(out, "rb").read()
            seed("tool_archive_fuzz", name + "-" + label, data + bytes([40]))
            seed("firmware_check_fuzz", name + "-" + label, data)


# ---- the workspace (fleetdesk-cli) -------------------------------------------

def encode_value(value):
    if value is None:
        return bytes([0])
    if isinstance(value, int):
        if 0 <= value < 4:
            return bytes([2, value])
        return bytes([1]) + struct.pack("!i", value & 0xFFFFFFFF if value < 0 else value) \
            if -2**31 <= value < 2**31 else bytes([1]) + struct.pack("!I", value & 0xFFFFFFFF)
    if isinstance(value, float):
        return bytes([5]) + be16(int(value * 4) & 0xFFFF)
    raw = value.encode() if isinstance(value, str) else bytes(value)
    raw = raw[:255]
    return bytes([3 if isinstance(value, str) else 4, len(raw)]) + raw


def cmd_workspace(args):
    data = open(args.file, "rb").read()
    seed("workspace_rows_fuzz", "workspace-file", bytes([1]) + data)
    db = sqlite3.connect("file:" + args.file + "?mode=ro", uri=True)
    rows = b""
    tables = (("host", 0), ("host_log", 1), ("program_options", 2))
    for table, code in tables:
        for row in db.execute("SELECT * FROM " + table):
            rows += bytes([code]) + b"".join(encode_value(v) for v in row)
    # The filter boxes, two host ids, then option buffer sizes.
    tail = bytes([7, 2]) + struct.pack("!ii", 1, 2) + bytes([2, 5, 20, 1, 0, 39, 3])
    seed("workspace_rows_fuzz", "workspace-rows", bytes([0]) + rows + tail)
    for i, (password,) in enumerate(db.execute("SELECT host_password FROM host")):
        master = args.master.encode()
        seed("credentials_fuzz", "stored-%d" % i, bytes([len(master)]) + master + password.encode())
    db.close()


# ---- web pages of the simulated Linux units -----------------------------------

class Unit:
    def __init__(self, address, password):
        self.address = address
        self.password = password
        self.cookie = ""

    def request(self, method, path, body=None, headers=None, timeout=10):
        for _ in range(200):
            try:
                c = http.client.HTTPConnection(self.address, 80, timeout=timeout)
                h = dict(headers or {})
                if self.cookie:
                    h["Cookie"] = self.cookie
                c.request(method, path, body=body, headers=h)
                r = c.getresponse()
                data = r.read()
                cookie = r.getheader("Set-Cookie")
                if cookie:
                    self.cookie = cookie.split(";")[0]
                c.close()
                return r.status, data
            except (ConnectionRefusedError, ConnectionResetError, socket.timeout,
                    http.client.RemoteDisconnected):
                time.sleep(0.05)  # restarting
        raise SystemExit("no answer from %s%s" % (self.address, path))

    def form(self, path, body):
        return self.request("POST", path, body.encode(),
                            {"Content-Type": "application/x-www-form-urlencoded"})

    def command(self, line):
        return self.request("POST", "/cgi-bin/command-firmware.cgi", line.encode())[1]

    def login(self):
        return self.form("/login.php", "userLogin=2&pass=" + self.password)


def multipart(fields, files, boundary="------------------------fleetseed"):
    out = b""
    for name, value in fields:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n" % (boundary, name)).encode()
        out += value.encode() + b"\r\n"
    for name, filename, data in files:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name, filename)).encode()
        out += data + b"\r\n"
    out += ("--%s--\r\n" % boundary).encode()
    return out, "multipart/form-data; boundary=" + boundary


def record_answer(answers, name, data):
    if data not in answers.values():
        answers[name] = data


def cmd_web(args):
    image = open(args.image, "rb").read()
    pages = {}
    u = Unit(args.unit, args.password)
    record_answer(pages, "login-form", u.request("GET", "/login.php")[1])
    record_answer(pages, "login-refused", u.form("/login.php", "userLogin=2&pass=wrong")[1])
    u.login()
    status, backup = u.form("/system.php", "formType=maintenance&maintenance_cmd=6")
    record_answer(pages, "system", u.request("GET", "/system.php")[1])
    u.request("GET", "/safemode.php")
    time.sleep(0.5)
    record_answer(pages, "upgradelog-safe-mode", u.request("GET", "/upgradelog.php")[1])
    u.request("POST", "//cgi-bin/retry.cgi", b"")
    record_answer(pages, "installing-none", u.command(
        "if [ -f  /tmp/install_failed ] ; then rm -rf /tmp/*; fi; ls /tmp/installing"))
    record_answer(pages, "upload", u.request("POST", "/cgi-bin/upload-firmware.cgi", image)[1])
    record_answer(pages, "install-started", u.command("/var/www/cgi-script/upgrade.cgi /tmp/firmware.bin"))
    record_answer(pages, "install-again", u.command("/var/www/cgi-script/upgrade.cgi /tmp/firmware.bin"))
    record_answer(pages, "installing", u.command("ls /tmp/installing"))
    for i in range(400):
        record_answer(pages, "status2-%d" % i, u.request("GET", "/cgi-bin/status2.cgi")[1])
        done = u.request("GET", "/cgi-bin/complete.cgi")[1]
        record_answer(pages, "complete-%d" % i, done)
        if b"COMPLETE" in done or b"ERROR" in done:
            break
        time.sleep(0.05)
    record_answer(pages, "tmp-log", u.command("cat /tmp/upgrade.log 2>/dev/null"))
    record_answer(pages, "flash-log", u.command("cat /flash/user/upgrade.log 2>/dev/null"))
    time.sleep(0.5)
    u.login()
    record_answer(pages, "upgradelog", u.request("GET", "/upgradelog.php")[1])
    u.cookie = ""
    record_answer(pages, "redirect", u.request("GET", "/upgradelog.php")[1])

    if args.failing:
        f = Unit(args.failing, args.password)
        f.login()
        f.request("GET", "/safemode.php")
        time.sleep(0.5)
        f.request("POST", "/cgi-bin/upload-firmware.cgi", image)
        f.command("/var/www/cgi-script/upgrade.cgi /tmp/firmware.bin")
        for i in range(400):
            done = f.request("GET", "/cgi-bin/complete.cgi")[1]
            record_answer(pages, "failing-complete-%d" % i, done)
            record_answer(pages, "failing-status2-%d" % i, f.request("GET", "/cgi-bin/status2.cgi")[1])
            if b"ERROR" in done or b"COMPLETE" in done:
                break
            time.sleep(0.05)
        record_answer(pages, "failing-log", f.command("cat /tmp/upgrade.log 2>/dev/null"))

    if args.old:
        o = Unit(args.old, args.password)
        o.login()
        o.request("GET", "/safemode.php")
        time.sleep(0.5)
        record_answer(pages, "old-no-command", o.command("ls /tmp/installing"))
        body, kind = multipart([], [("filename", "firmware.bin", image)])
        record_answer(pages, "old-upgrade", o.request("POST", "/cgi-bin/upgrade.cgi", body,
                                                      {"Content-Type": kind})[1])
        for i in range(400):
            record_answer(pages, "old-status-%d" % i, o.request("GET", "/cgi-bin/status.cgi")[1])
            done = o.request("GET", "/cgi-bin/complete.cgi")[1]
            record_answer(pages, "old-complete-%d" % i, done)
            if b"COMPLETE" in done or b"ERROR" in done:
                break
            time.sleep(0.05)
        body, kind = multipart([], [("filename", "firmware.bin", image[:100])])
        record_answer(pages, "old-upgrade-refused", o.request("POST", "/cgi-bin/upgrade.cgi", body,
                                                              {"Content-Type": kind})[1])

    for name, page in pages.items():
        for target in ("http_percent_fuzz", "http_complete_fuzz", "http_status_line_fuzz",
                       "http_upgrade_answers_fuzz"):
            seed(target, name, page)
    # The unit's backup: restored as it is and as a payload behind a fresh
    # header, on each Linux kind.
    if status == 200 and len(backup) > 4096:
        seed("restore_lines_fuzz", "backup-raw", bytes([8]) + backup)
        for kind in range(3):
            seed("restore_lines_fuzz", "backup-payload-%d" % kind, bytes([kind]) + backup[4096:])
            seed("restore_lines_fuzz", "backup-keep-network-%d" % kind, bytes([kind | 4]) + backup[4096:])
        seed("check_configuration_fuzz", "linux-backup", backup)
    # What the console and a browser post as forms.
    for name, body in (("login", "userLogin=2&pass=" + args.password),
                       ("login-vardabox2", "user=2&passwd=" + args.password),
                       ("maintenance-backup", "formType=maintenance&maintenance_cmd=6"),
                       ("maintenance-defaults", "formType=maintenance&maintenance_cmd=4&keep_network1=1"),
                       ("encoded", "userLogin=2&pass=%25a%26b%2Bc%3Dd%3B+e")):
        seed("form_fuzz", name, body.encode())


# ---- SMTP replies of a real server (aiosmtpd) ----------------------------------

def converse(address, lines):
    s = socket.create_connection((address, 25), timeout=5)
    stream = b""

    def read_reply():
        nonlocal stream
        buf = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return buf
            buf += chunk
            lines_ = buf.split(b"\r\n")
            done = [l for l in lines_[:-1] if len(l) < 4 or l[3:4] != b"-"]
            if done:
                return buf

    stream += read_reply()
    for line in lines:
        s.sendall(line)
        stream += read_reply()
    s.close()
    return stream


def cmd_smtp(args):
    body = b"first line\r\n.a line with a dot\r\n..two\r\nlast\r\n"
    message = b"Subject: log\r\n\r\n" + body + b".\r\n"
    sessions = {
        "accepted": [b"HELO mail.fleet.test\r\n", b"MAIL FROM: <ops@fleet.test>\r\n",
                     b"RCPT TO: <support@vendor.test>\r\n", b"RCPT TO: <lab@vendor.test>\r\n",
                     b"DATA\r\n", message, b"QUIT\r\n"],
        "bad-sender": [b"HELO mail.fleet.test\r\n", b"MAIL FROM: <ops\r\n", b"QUIT\r\n"],
        "no-helo": [b"MAIL FROM: <ops@fleet.test>\r\n", b"QUIT\r\n"],
        "unknown": [b"EHLO mail.fleet.test\r\n", b"HELP\r\n", b"QUIT\r\n"],
    }
    for address, label in ((args.accept, "accept"), (args.refuse, "refuse")):
        if not address:
            continue
        for name, lines in sessions.items():
            stream = converse(address, lines)
            for chunk in (64, 5, 1):
                subject = b"Firmware Upgrade Log IP:10.0.0.5"
                seed("smtp_reply_fuzz", "%s-%s-%d" % (label, name, chunk),
                     bytes([chunk - 1, 1, len(subject)]) + subject + be16(len(body)) + body + stream)
            seed("smtp_reply_fuzz", "%s-%s-silent" % (label, name),
                 bytes([63, 0, 0]) + be16(0) + stream)


# ---- SNMP datagrams of net-snmp's tools and the simulated agents -------------

def cmd_snmp(args):
    """Runs snmpget/snmpset against a relay that forwards to a unit and
    keeps each request and each answer."""
    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.bind((args.listen, 0))
    port = relay.getsockname()[1]
    upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    upstream.settimeout(2)
    captured = []
    stop = threading.Event()

    def serve():
        relay.settimeout(0.2)
        while not stop.is_set():
            try:
                data, client = relay.recvfrom(65535)
            except socket.timeout:
                continue
            captured.append(("request", data))
            upstream.sendto(data, (args.unit, 161))
            try:
                answer, _ = upstream.recvfrom(65535)
            except socket.timeout:
                continue
            captured.append(("answer", answer))
            relay.sendto(answer, client)

    t = threading.Thread(target=serve)
    t.start()
    target = "%s:%d" % (args.listen, port)
    base = ["-v1", "-c", args.password, "-t", "1", "-r", "0", "-On", target]
    runs = [["snmpget"] + base + [oid] for oid in args.get]
    for line in open(args.config, errors="replace"):
        fields = line.split()
        if len(fields) >= 3 and fields[0].startswith("."):
            oid, type_, value = fields[0], fields[1], " ".join(fields[2:]).strip('"')
        elif len(fields) >= 4 and fields[0].startswith("["):
            oid, type_, value = fields[1], fields[2], " ".join(fields[3:]).strip('"')
        else:
            continue
        if type_ in ("i", "u", "s", "a") and len(runs) < 40:
            runs.append(["snmpset"] + base + [oid, type_, value or "x"])
    runs.append(["snmpset"] + base + [args.get[0], "s", "not writable"])
    runs.append(["snmpset"] + base + [".1.3.6.1.2.1.1.5.0", "i", "7"])
    for run in runs:
        subprocess.run(run, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    stop.set()
    t.join()
    for i, (kind, data) in enumerate(captured):
        if kind == "answer":
            seed("snmp_value_fuzz", "%s-answer-%d" % (args.label, i), data)
        seed("snmp_set_fuzz", "%s-%s-%d" % (args.label, kind, i), data)
        if kind == "request":
            seed("snmp_value_fuzz", "%s-request-%d" % (args.label, i), data)


# ---- Code Update replies of a simulated VardaBox ------------------------------

def cmd_codeupdate(args):
    """Relays one fleetdesk-cli codeupdate send per image between the client
    and the unit's Code Update port and writes the unit's replies in the
    reply fuzzer's script format (control byte, length % 40, bytes)."""
    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.bind((args.listen, 0))
    port = relay.getsockname()[1]
    upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    replies = []
    stop = threading.Event()

    def serve():
        client = None
        relay.settimeout(0.05)
        upstream.settimeout(0.05)
        while not stop.is_set():
            try:
                data, client = relay.recvfrom(65535)
                upstream.sendto(data, (args.unit, 69))
            except socket.timeout:
                pass
            try:
                answer, _ = upstream.recvfrom(65535)
                replies.append(answer)
                if client:
                    relay.sendto(answer, client)
            except socket.timeout:
                pass

    t = threading.Thread(target=serve)
    t.start()
    env = dict(os.environ, FLEETDESK_DEVICE_PASSWORD=args.password)
    for image_type, path, encoded in ((2, args.main, True), (6, args.web, False)):
        start = len(replies)
        cmd = [args.cli, "codeupdate", "send", "--host", args.listen, "--port", str(port),
               "--image-type", str(image_type), path] + (["--encoded"] if encoded else [])
        subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        script = b""
        for r in replies[start:start + 200]:
            if len(r) < 40:
                script += bytes([1, len(r)]) + r
        # Flags: console profile; transfer kind 2 (index 0) or 6 (index 4).
        flags = 0 if image_type == 2 else 4 << 2
        seed("fuzz_codeupdate_replies", "type%d" % image_type, bytes([flags]) + script)
        seed("fuzz_codeupdate_replies", "type%d-one-page" % image_type, bytes([flags | 2]) + script)
        seed("fuzz_codeupdate_replies", "type%d-tool" % image_type, bytes([flags | 1]) + script)
        # The same replies with a stranger's datagram and a silence between.
        mixed = b""
        for r in replies[start:start + 60]:
            if len(r) < 40:
                mixed += bytes([5, len(r)]) + r + bytes([0, 0]) + bytes([1, len(r)]) + r
        seed("fuzz_codeupdate_replies", "type%d-mixed" % image_type, bytes([flags]) + mixed)
        # The same replies from another address only: never a transfer.
        seed("fuzz_codeupdate_replies", "type%d-stranger" % image_type,
             bytes([flags]) + b"".join(bytes([5, len(r)]) + r for r in replies[start:start + 200] if len(r) < 40))
    stop.set()
    t.join()


# ---- tolvane's packets ------------------------------------------------------------

def cmd_announce(args):
    """Waits for the announcement a unit started with announce=ADDRESS sends."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((args.listen, 1810))
    s.settimeout(float(args.wait))
    open(args.ready, "w").close()
    count = 0
    try:
        while True:
            data, _ = s.recvfrom(2048)
            count += 1
            seed("announcement_fuzz", "fleetsim-%d" % count, data)
    except socket.timeout:
        pass


def cmd_tftp(args):
    """Read requests of curl and tftp-hpa, and the acknowledgements tftp-hpa
    sends for the blocks of a small file."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((args.listen, 0))
    port = server.getsockname()[1]
    server.settimeout(3)
    acks = []

    def serve(count):
        for _ in range(count):
            try:
                request, client = server.recvfrom(600)
            except socket.timeout:
                return
            seed("tftp_request_fuzz", "client-%d" % len(acks), request)
            acks.append(request)
            t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            t.bind((args.listen, 0))
            t.settimeout(2)
            data = bytes(range(256)) * 3  # 768 bytes: two blocks
            for block, piece in ((1, data[:512]), (2, data[512:])):
                t.sendto(b"\x00\x03" + be16(block) + piece, client)
                try:
                    ack, _ = t.recvfrom(600)
                    seed("tftp_ack_fuzz", "client-%d-block-%d" % (len(acks), block), ack)
                except socket.timeout:
                    break
            t.close()

    th = threading.Thread(target=serve, args=(2,))
    th.start()
    subprocess.run(["curl", "-s", "--max-time", "3", "-o", "/dev/null",
                    "tftp://%s:%d/kernel-pxa.img" % (args.listen, port)], timeout=10)
    out = os.path.join(args.work, "tftp-got")
    subprocess.run(["tftp", "-m", "binary", args.listen, str(port), "-c", "get", "initrd-pxa.img", out],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    th.join()
    seed("tftp_ack_fuzz", "error-packet", b"\x00\x05\x00\x01File not found\x00")


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def cmd_icmp(args):
    """Echo replies of the kernel to a ping of 32 "E"s, through a raw socket
    (IP header in front) and a datagram socket."""
    ident, seq, size = 0x5A5A, 1, 32
    payload = b"E" * size
    header = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    packet = struct.pack("!BBHHH", 8, 0, checksum(header + payload), ident, seq) + payload
    for kind, name in ((socket.SOCK_RAW, "raw"), (socket.SOCK_DGRAM, "datagram")):
        try:
            s = socket.socket(socket.AF_INET, kind, socket.IPPROTO_ICMP)
        except OSError:
            continue
        s.settimeout(2)
        s.sendto(packet, (args.host, 0))
        try:
            for i in range(4):
                reply, _ = s.recvfrom(2048)
                raw = name == "raw"
                got_id = (reply[20 + 4] << 8 | reply[20 + 5]) if raw else ident
                flags = (1 if raw else 0) | (2 if raw else 0)
                seed("icmp_reply_fuzz", "%s-%d" % (name, i),
                     bytes([flags]) + be16(got_id) + be16(seq) + bytes([size]) + reply)
                seed("icmp_reply_fuzz", "%s-%d-other-size" % (name, i),
                     bytes([flags]) + be16(got_id) + be16(seq) + bytes([56]) + reply)
                if not raw or reply[20] == 0:
                    break
        except socket.timeout:
            pass
        s.close()


def main():
    global OUT
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    sub = p.add_subparsers(dest="command", required=True)
    f = sub.add_parser("firmware")
    f.add_argument("--password", required=True)
    f.add_argument("--work", required=True)
    f.add_argument("files", nargs="+")
    w = sub.add_parser("workspace")
    w.add_argument("--file", required=True)
    w.add_argument("--master", required=True)
    web = sub.add_parser("web")
    web.add_argument("--unit", required=True)
    web.add_argument("--old")
    web.add_argument("--failing")
    web.add_argument("--password", required=True)
    web.add_argument("--image", required=True)
    m = sub.add_parser("smtp")
    m.add_argument("--accept")
    m.add_argument("--refuse")
    s = sub.add_parser("snmp")
    s.add_argument("--listen", required=True)
    s.add_argument("--unit", required=True)
    s.add_argument("--password", required=True)
    s.add_argument("--config", required=True)
    s.add_argument("--get", nargs="+", required=True)
    s.add_argument("--label", required=True)
    c = sub.add_parser("codeupdate")
    c.add_argument("--listen", required=True)
    c.add_argument("--unit", required=True)
    c.add_argument("--password", required=True)
    c.add_argument("--cli", required=True)
    c.add_argument("--main", required=True)
    c.add_argument("--web", required=True)
    a = sub.add_parser("announce")
    a.add_argument("--listen", required=True)
    a.add_argument("--wait", default="5")
    a.add_argument("--ready", required=True)
    t = sub.add_parser("tftp")
    t.add_argument("--listen", required=True)
    t.add_argument("--work", required=True)
    i = sub.add_parser("icmp")
    i.add_argument("--host", default="127.0.0.1")
    args = p.parse_args()
    OUT = args.out
    globals()["cmd_" + args.command](args)


if __name__ == "__main__":
    main()
