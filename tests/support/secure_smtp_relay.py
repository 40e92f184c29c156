"""A mail relay as sites run them today, for the mail tests: aiosmtpd with
STARTTLS required before anything else ("starttls") or TLS from the first
byte ("tls"), and a login required before MAIL FROM.

usage: secure_smtp_relay.py MODE ADDRESS PORT CERT KEY USER PASSWORD DIR

Each delivered message is written to DIR as msgN.env (sender, then the
recipients, then "tls" when the session was encrypted) and msgN.eml (the raw
content, renamed into place before the 250 reply goes out). Every login
attempt appends "LOGIN ok|refused" to DIR/auth.log (never the password).
Runs until it is terminated.
"""
import asyncio
import os
import signal
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Relay:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, "msg%d" % self.count)
        with open(base + ".env", "w") as f:
            f.write(envelope.mail_from + "\n")
            for rcpt in envelope.rcpt_tos:
                f.write(rcpt + "\n")
            if session.ssl is not None or server.transport.get_extra_info("sslcontext"):
                f.write("tls\n")
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".tmp", base + ".eml")
        return "250 OK"


def main():
    mode, address, port, cert, key, user, password, directory = sys.argv[1:9]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)

    def authenticate(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        good = auth_data.login == user.encode() and auth_data.password == password.encode()
        with open(os.path.join(directory, "auth.log"), "a") as f:
            f.write("%s %s\n" % (login, "ok" if good else "refused"))
        # A refusal is answered by smtp_AUTH itself (535).
        return AuthResult(success=good, handled=False)

    common = dict(authenticator=authenticate, auth_required=True)
    if mode == "starttls":
        controller = Controller(Relay(directory), hostname=address, port=int(port),
                                tls_context=context, require_starttls=True, **common)
    else:
        # The whole connection is encrypted: the login needs no STARTTLS.
        controller = Controller(Relay(directory), hostname=address, port=int(port),
                                ssl_context=context, auth_require_tls=False, **common)
    controller.start()
    with open(os.path.join(directory, "ready"), "w") as f:
        f.write("up\n")
    stop = asyncio.Event()
    loop = asyncio.new_event_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    loop.run_until_complete(stop.wait())
    controller.stop()


if __name__ == "__main__":
    main()
