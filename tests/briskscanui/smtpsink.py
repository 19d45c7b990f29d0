#!/usr/bin/env python3
"""The tests' mail relay: a plain SMTP sink on 127.0.0.1 (a socketserver thread, port 0).

Each message it accepts is parsed with Python's email package and summarised as
<out>/mail-<n>.txt, one fact a line: "from", "rcpt" (envelope), "to", "cc" (header
addresses), "subject", "body" (its text with line breaks as \n) and "attachment <sha256>
<file name>", and "tls 1" when the message came after STARTTLS, "tls 0" otherwise. With
--tls-cert and --tls-key the sink offers STARTTLS (RFC 3207) and wraps the connection
with that certificate when asked; a client that refuses the certificate ends the
connection. The port goes to --port-file once listening; SIGTERM or --lifetime seconds
stop the server.
"""
import argparse
import email
import email.header
import email.policy
import hashlib
import os
import signal
import socketserver
import ssl
import threading


def summarise(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = {"to": [str(a.addr_spec) for a in msg["To"].addresses] if msg["To"] else [],
           "cc": [str(a.addr_spec) for a in msg["Cc"].addresses] if msg["Cc"] else [],
           "subject": str(msg["Subject"] or ""), "body": "", "attachments": []}
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_content_disposition() == "attachment":
            data = part.get_payload(decode=True)
            out["attachments"].append({"name": part.get_filename(),
                                       "sha256": hashlib.sha256(data).hexdigest()})
        elif part.get_content_type() == "text/plain":
            out["body"] = part.get_content()
    return out


class Handler(socketserver.StreamRequestHandler):
    def reply(self, text):
        self.wfile.write((text + "\r\n").encode())
        self.wfile.flush()

    def handle(self):
        self.reply("220 sink ready")
        sender, rcpts, tls = None, [], False
        while True:
            line = self.rfile.readline(4096)
            if not line:
                return
            cmd = line.decode("utf-8", "replace").rstrip("\r\n")
            verb = cmd[:4].upper()
            if verb in ("EHLO", "HELO"):
                offer = "250-STARTTLS\r\n" if self.server.tls and not tls else ""
                self.reply("250-sink\r\n" + offer + "250 8BITMIME")
            elif verb == "STAR" and cmd.upper() == "STARTTLS" and self.server.tls and not tls:
                self.reply("220 go ahead")
                try:
                    self.request = self.server.tls.wrap_socket(self.request, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                self.rfile = self.request.makefile("rb")
                self.wfile = self.request.makefile("wb")
                sender, rcpts, tls = None, [], True
            elif verb == "MAIL":
                sender, rcpts = cmd[10:].strip("<> "), []
                self.reply("250 ok")
            elif verb == "RCPT":
                rcpts.append(cmd[8:].strip("<> "))
                self.reply("250 ok")
            elif verb == "DATA":
                self.reply("354 go on")
                lines = []
                while True:
                    l = self.rfile.readline()
                    if not l or l in (b".\r\n", b".\n"):
                        break
                    lines.append(l[1:] if l.startswith(b"..") else l)
                summary = summarise(b"".join(lines))
                summary["envelope_from"], summary["envelope_to"] = sender, rcpts
                with self.server.count_lock:
                    self.server.count += 1
                    n = self.server.count
                path = os.path.join(self.server.out, "mail-%d.txt" % n)
                with open(path + ".tmp", "w", encoding="utf-8") as f:
                    f.write("from %s\n" % sender)
                    f.write("tls %d\n" % (1 if tls else 0))
                    for r in rcpts:
                        f.write("rcpt %s\n" % r)
                    for k in ("to", "cc"):
                        for a in summary[k]:
                            f.write("%s %s\n" % (k, a))
                    f.write("subject %s\n" % summary["subject"])
                    f.write("body %s\n" % summary["body"].replace("\r", "").replace("\n", "\\n"))
                    for a in summary["attachments"]:
                        f.write("attachment %s %s\n" % (a["sha256"], a["name"]))
                os.rename(path + ".tmp", path)
                self.reply("250 queued")
            elif verb == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("502 not here")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--lifetime", type=float, default=60)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.out, server.count, server.count_lock = args.out, 0, threading.Lock()
    server.tls = None
    if args.tls_cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(args.tls_cert, args.tls_key)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    with open(args.port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(args.port_file + ".tmp", args.port_file)
    stop.wait(args.lifetime)
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main()
