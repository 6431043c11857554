"""A scripted SMTP relay for the mail adapter's tests, on aiosmtpd.

Listens on --host at a free port, which it writes to --port-file once it
accepts. With --cert and --key it offers STARTTLS and takes AUTH PLAIN only
over TLS (user "alice", password "s3cret"). Replies by recipient: a local
part "reject550", "multi550" (two reply lines) or "defer451" is refused at
RCPT TO, "reject554" at the end of data and "quit554" at QUIT, "stall" never
answered. --refuse ehlo refuses EHLO, --refuse both HELO too. Every byte the client sends is appended to
--log; each message's data, as received, to --data.
"""
import argparse
import asyncio
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, data_path, refuse):
        self.data_path = data_path
        self.refuse = refuse

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        if self.refuse:
            return ["502 5.5.2 EHLO not here"]
        session.host_name = hostname
        return responses

    async def handle_HELO(self, server, session, envelope, hostname):
        if self.refuse == "both":
            return "550 5.7.1 go away"
        session.host_name = hostname
        return "250 peer.test"

    async def handle_QUIT(self, server, session, envelope):
        if getattr(session, "refuse_quit", False):
            return "554 5.0.0 not leaving"
        return "221 Bye"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@")[0]
        if local == "reject550":
            return "550 5.1.1 unknown user"
        if local == "multi550":
            return "550-5.1.1 first line\r\n550 5.1.1 second line"
        if local == "quit554":
            session.refuse_quit = True
        if local == "defer451":
            return "451 4.3.0 try again later"
        if local == "stall":
            await asyncio.sleep(3600)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with open(self.data_path, "ab") as f:
            f.write(envelope.original_content)
        if any(r.split("@")[0] == "reject554" for r in envelope.rcpt_tos):
            return "554 5.6.0 message refused"
        return "250 OK"


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == b"alice"
          and auth_data.password == b"s3cret")
    return AuthResult(success=ok)


class RecordingSMTP(SMTP):
    log_path = None

    def data_received(self, data):
        with open(self.log_path, "ab") as f:
            f.write(data)
        super().data_received(data)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--data", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--refuse", choices=["ehlo", "both"])
    args = p.parse_args()

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)
    RecordingSMTP.log_path = args.log
    handler = Handler(args.data, args.refuse)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: RecordingSMTP(handler, tls_context=tls, auth_require_tls=True,
                              authenticator=authenticate, auth_exclude_mechanism=["LOGIN"],
                              hostname="peer.test", loop=loop),
        host=args.host, port=0)
    port = server.sockets[0].getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)
    await server.serve_forever()


asyncio.run(main())
