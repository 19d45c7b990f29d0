#!/usr/bin/env python3
"""devsim: a stand-in network device for the tests, an SNMPv1 agent (RFC 1157) on UDP and,
with --store, the device's template store over HTTP/1.1 (RFC 9112) on TCP.

    devsim.py --address 127.0.0.N --profile FILE --port-file FILE [--log FILE] [--lifetime S]
              [--store DIR]

Binds a free UDP port on the loopback address given (only 127.x.x.x is accepted, so no
packet leaves the machine), writes the port number to --port-file once it listens (the
file appears whole: written beside it and renamed), answers GET requests from the profile
and ends on SIGTERM, or by itself after --lifetime seconds (default 60).

Profile file, one entry a line; blank lines and lines starting with '#' are skipped:

    community public
    1.3.6.1.2.1.1.2.0 = OID: 1.3.6.1.4.1.59999.8.62.1.20.1.19.1
    1.3.6.1.2.1.2.2.1.6.1 = Hex-STRING: 00 1B 2C 3D 4E 5F
    1.3.6.1.2.1.1.5.0 = STRING: Scanner One
    1.3.6.1.2.1.1.7.0 = INTEGER: 72

- "community NAME": the community the agent answers (default "public"); a request with
  another community gets no answer, as real agents do.
- "OID = TYPE: VALUE", the form snmpget prints: TYPE is OID (dotted), Hex-STRING (hex
  pairs separated by blanks), STRING (the rest of the line) or INTEGER (32-bit signed).

A GET of an OID that the profile lacks is answered with noSuchName (2) and its index.
--log gets one line per datagram received: "get OID OID..." for a GET, "community" for
one with a wrong community (unanswered), "bad" for one that is not a v1 GET.

Template store (--store DIR): a TCP listener on the same address; its port is the second
line of the port file. It serves /webservices/office/template_management/1/NAME.qtp, one
request a connection:

- PUT stores the body as DIR/NAME.qtp (written beside it and renamed): 201 when new, 200
  when it replaces a template; with "If-None-Match: *" a template already there is left
  as it is and the PUT gets 412; GET answers the stored bytes or 404; DELETE removes the
  file (200) or answers 404. Other methods get 405, other paths 404.
- NAME is percent-decoded UTF-8; a name that is empty or holds "/", "\\" or ".." gets
  400, so nothing outside DIR is touched.
- --log gets "http METHOD NAME STATUS" for each request.
- With --tls-cert FILE --tls-key FILE the store speaks HTTPS: each connection is wrapped in
  TLS with that certificate chain and key; a client that breaks off the handshake (it
  refused the certificate) gets "tls refused" in the log and no request is read.

Filing a scan job (--share DIR --job-trigger FILE): devsim looks for FILE every 50 ms.
Its first line is the job's path relative to DIR without extension, with backslashes
(alice_OrvelPC\Documents\job1); every further line "IMAGE<TAB>JOBLOG" names a source
image and the source of its job log. devsim files the job as the device does: it makes
the lock folder job1.lck, then the job folder job1.qsm, copies each image in (written
beside and renamed) followed by its job log named after the image (scan1.tif gets
scan1.qtp), then removes the lock folder and FILE. The steps are 200 ms apart, so that a
watcher sees each. --log gets "job PATH filed" when the lock is gone; a path that leaves
DIR (a ".." or empty component) gets "job refused".
"""
import shutil
import argparse
import ipaddress
import os
import urllib.parse
import selectors
import signal
import socket
import sys
import time


def parse_profile(path):
    community, values = "public", {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("community "):
                community = line.split(None, 1)[1]
                continue
            oid, sep, rest = line.partition(" = ")
            kind, sep2, value = rest.partition(": ")
            if not sep or not sep2:
                sys.exit(f"{path}:{number}: expected 'OID = TYPE: VALUE'")
            oid = oid.strip().lstrip(".")
            if kind == "OID":
                values[oid] = (0x06, encode_oid(value.strip().lstrip(".")))
            elif kind == "Hex-STRING":
                values[oid] = (0x04, bytes.fromhex(value))
            elif kind == "STRING":
                values[oid] = (0x04, value.strip('"').encode("utf-8"))
            elif kind == "INTEGER":
                values[oid] = (0x02, shortest(int(value)))
            else:
                sys.exit(f"{path}:{number}: unknown type {kind}")
    return community, values


def encode_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + encode_len(len(content)) + content


def shortest(v):
    b = v.to_bytes(4, "big", signed=True)
    while len(b) > 1 and ((b[0] == 0 and b[1] < 0x80) or (b[0] == 0xFF and b[1] >= 0x80)):
        b = b[1:]
    return b


def encode_oid(text):
    arcs = [int(a) for a in text.split(".")]
    subs = [arcs[0] * 40 + arcs[1]] + arcs[2:]
    out = bytearray()
    for s in subs:
        group = [s & 0x7F]
        s >>= 7
        while s:
            group.append(0x80 | (s & 0x7F))
            s >>= 7
        out += bytes(reversed(group))
    return bytes(out)


def decode_oid(b):
    subs, v = [], 0
    for octet in b:
        v = v << 7 | (octet & 0x7F)
        if not octet & 0x80:
            subs.append(v)
            v = 0
    if not subs:
        raise ValueError("empty OID")
    first = subs[0]
    a = min(first // 40, 2)
    return ".".join(str(x) for x in [a, first - 40 * a] + subs[1:])


def read_tlv(data, at):
    tag, n = data[at], data[at + 1]
    at += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(data[at:at + k], "big")
        at += k
    if at + n > len(data):
        raise ValueError("length past the end")
    return tag, data[at:at + n], at + n


def handle(data, community, values):
    """Returns (log line, reply or None)."""
    try:
        tag, msg, _ = read_tlv(data, 0)
        _, version, at = read_tlv(msg, 0)
        _, comm, at = read_tlv(msg, at)
        pdu_tag, pdu, _ = read_tlv(msg, at)
        if tag != 0x30 or version != b"\x00" or pdu_tag != 0xA0:
            return "bad", None
        _, request_id, at = read_tlv(pdu, 0)
        _, _, at = read_tlv(pdu, at)
        _, _, at = read_tlv(pdu, at)
        _, binds, _ = read_tlv(pdu, at)
        oids, at = [], 0
        while at < len(binds):
            _, bind, at = read_tlv(binds, at)
            _, name, _ = read_tlv(bind, 0)
            oids.append(decode_oid(name))
    except (IndexError, ValueError):
        return "bad", None
    if comm.decode("latin-1") != community:
        return "community", None
    status, index, out = 0, 0, b""
    for i, oid in enumerate(oids, 1):
        kind, value = values.get(oid, (0x05, b""))
        if oid not in values and status == 0:
            status, index = 2, i
        out += tlv(0x30, tlv(0x06, encode_oid(oid)) + tlv(kind, value))
    if status:  # v1: the error answer echoes the request's bindings
        out = b"".join(tlv(0x30, tlv(0x06, encode_oid(o)) + tlv(0x05, b"")) for o in oids)
    pdu_out = tlv(0x02, request_id) + tlv(0x02, shortest(status)) + tlv(0x02, shortest(index)) + tlv(0x30, out)
    reply = tlv(0x30, tlv(0x02, b"\x00") + tlv(0x04, comm) + tlv(0xA2, pdu_out))
    return "get " + " ".join(oids), reply


STORE_PREFIX = "/webservices/office/template_management/1/"
REASONS = {200: "OK", 201: "Created", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
           412: "Precondition Failed"}


def store_request(method, target, body, store, add_only=False):
    """Returns (status, name, reply body)."""
    if not target.startswith(STORE_PREFIX):
        return 404, target, b""
    try:
        name = urllib.parse.unquote(target[len(STORE_PREFIX):], errors="strict")
    except UnicodeDecodeError:
        return 400, target, b""
    if not name.endswith(".qtp") or name == ".qtp" or "/" in name or "\\" in name or ".." in name:
        return 400, name, b""
    path = os.path.join(store, name)
    if method == "PUT":
        existed = os.path.exists(path)
        if existed and add_only:
            return 412, name, b""
        temp = path + ".new"
        with open(temp, "wb") as f:
            f.write(body)
        os.replace(temp, path)
        return (200 if existed else 201), name, b""
    if method == "GET":
        if not os.path.exists(path):
            return 404, name, b""
        with open(path, "rb") as f:
            return 200, name, f.read()
    if method == "DELETE":
        if not os.path.exists(path):
            return 404, name, b""
        os.remove(path)
        return 200, name, b""
    return 405, name, b""


def serve_http(conn, store, log):
    conn.settimeout(5)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk or len(data) > (1 << 20):
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            return
        method, target, _ = parts
        headers = {}
        for line in lines[1:]:
            key, _, value = line.partition(":")
            headers[key.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0") or "0")
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return
            body += chunk
        status, name, reply = store_request(method, target, body[:length], store,
                                             headers.get("if-none-match") == "*")
        if log:
            log.write(f"http {method} {name} {status}\n")
        conn.sendall(f"HTTP/1.1 {status} {REASONS[status]}\r\nContent-Length: {len(reply)}\r\n"
                     "Connection: close\r\n\r\n".encode("ascii") + reply)
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def file_job(share, trigger, log):
    with open(trigger, encoding="utf-8") as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    os.remove(trigger)
    parts = lines[0].split("\\") if lines else []
    if not parts or any(p in ("", ".", "..") or "/" in p for p in parts):
        if log:
            log.write("job refused\n")
        return
    base = os.path.join(share, *parts)
    lock, job = base + ".lck", base + ".qsm"
    os.makedirs(os.path.dirname(base), exist_ok=True)
    os.mkdir(lock)
    time.sleep(0.2)
    os.mkdir(job)
    for line in lines[1:]:
        image, job_log = line.split("\t")
        time.sleep(0.2)
        name = os.path.basename(image)
        shutil.copyfile(image, os.path.join(job, name + ".new"))
        os.replace(os.path.join(job, name + ".new"), os.path.join(job, name))
        shutil.copyfile(job_log, os.path.join(job, os.path.splitext(name)[0] + ".qtp"))
    time.sleep(0.2)
    os.rmdir(lock)
    if log:
        log.write(f"job {lines[0]}.qsm filed\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--profile", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log")
    ap.add_argument("--lifetime", type=float, default=60.0)
    ap.add_argument("--store")
    ap.add_argument("--share")
    ap.add_argument("--job-trigger")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    if not ipaddress.ip_address(args.address).is_loopback:
        sys.exit("devsim listens on loopback addresses only")
    community, values = parse_profile(args.profile)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, 0))
    listener = None
    if args.store:
        os.makedirs(args.store, exist_ok=True)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind((args.address, 0))
        listener.listen(8)
    tls = None
    if args.tls_cert:
        import ssl
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    temp = args.port_file + ".new"
    with open(temp, "w") as f:
        f.write(f"{sock.getsockname()[1]}\n")
        if listener:
            f.write(f"{listener.getsockname()[1]}\n")
    os.replace(temp, args.port_file)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    log = open(args.log, "a", buffering=1) if args.log else None
    sel = selectors.DefaultSelector()
    sel.register(sock, selectors.EVENT_READ)
    if listener:
        sel.register(listener, selectors.EVENT_READ)
    end = time.monotonic() + args.lifetime
    while (left := end - time.monotonic()) > 0:
        ready = sel.select(timeout=min(left, 0.05) if args.job_trigger else left)
        if args.job_trigger and args.share and os.path.exists(args.job_trigger):
            file_job(args.share, args.job_trigger, log)
        if not ready:
            continue
        if listener and any(key.fileobj is listener for key, _ in ready):
            conn, _ = listener.accept()
            if tls:
                conn.settimeout(5)
                try:
                    conn = tls.wrap_socket(conn, server_side=True)
                except (OSError, ValueError):
                    if log:
                        log.write("tls refused\n")
                    conn.close()
                    continue
            serve_http(conn, args.store, log)
            continue
        if not any(key.fileobj is sock for key, _ in ready):
            continue
        data, peer = sock.recvfrom(65535)
        line, reply = handle(data, community, values)
        if log:
            log.write(line + "\n")
        if reply:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
