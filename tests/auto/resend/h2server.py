#!/usr/bin/env python3
# Copyright (C) 2026 The HVAuthentication developers
# SPDX-License-Identifier: BSD-3-Clause

"""The identity API's two endpoints over HTTPS, with HTTP/2 framing that
nginx cannot be told to produce, for the resend tests.

Speaks HTTP/2 (the h2 library) where the client offers it through ALPN
(unless --no-http2), and HTTP/1.1 otherwise. It treats requests as --mode
says; the first four modes apply to HTTP/2 only:

  refuse        every stream is reset with REFUSED_STREAM
  goaway        the first request gets GOAWAY with last stream 0, then the
                connection ends
  retire:N:MS   the Nth stream of a connection gets GOAWAY naming it as the
                last one, its answer MS milliseconds later, then the
                connection ends (a server retiring a connection, slowly)
  begin-refuse  every stream gets its answer's HEADERS, then RST_STREAM with
                REFUSED_STREAM (the server began to answer)
  begin-refuse-bare
                the same with HEADERS that hold nothing but :status
  silent:N      the first N requests are answered, every later one never
  trickle:MS    every answer's HEADERS at once, then its body in four
                pieces, MS milliseconds apart

With --handshakes N, only the first N connections get a TLS handshake;
later ones are held open without a word, as a server that has stopped
responding holds them.

Every request that arrives is a line on standard output,
"PROTOCOL PATH TOKEN", where TOKEN is what follows "Bearer ", and every
connection a line "accepted N". The first line is "listening PORT". Answers carry the token: {"userId": TOKEN} and
{"analyticsId": "an-" TOKEN}.
"""

import argparse
import json
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.exceptions
import hyperframe.frame
import h2.events

PROFILE_PATH = "/userprofile/v1/users/@me"
ANALYTICS_PATH = "/identity/v1/users/@me/analytics"

output_lock = threading.Lock()


def report(protocol, path, authorization):
    token = authorization[len("Bearer "):] if authorization.startswith("Bearer ") else ""
    with output_lock:
        print(protocol, path, token, flush=True)


def answer_body(path, token):
    if path == PROFILE_PATH:
        return json.dumps({"userId": token, "lastName": "Lovelace"}).encode()
    if path == ANALYTICS_PATH:
        return json.dumps({"analyticsId": "an-" + token}).encode()
    return None


def end_connection(sock):
    # FIN first, then read until the client closes: closing with unread data
    # would reset the connection and could take the last answer with it.
    try:
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(5)
        while sock.recv(65536):
            pass
    except OSError:
        pass
    sock.close()


class Counter:
    """Requests seen by the whole server, over every connection."""

    def __init__(self):
        self.lock = threading.Lock()
        self.value = 0

    def next(self):
        with self.lock:
            self.value += 1
            return self.value


requests_seen = Counter()


def answered(mode):
    """Whether the request just seen gets an answer at all."""
    return mode[0] != "silent" or requests_seen.next() <= mode[1]


def answer_of(path, token):
    body = answer_body(path, token)
    return ("200" if body is not None else "404"), body or b"{}"


def pieces_of(body):
    size = -(-len(body) // 4)
    return [body[i:i + size] for i in range(0, len(body), size)]


def serve_http2(sock, mode):
    connection = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    connection.initiate_connection()
    sock.sendall(connection.data_to_send())
    # Trickled answers go out from threads of their own, beside the others.
    lock = threading.Lock()

    def trickle(stream, body):
        pieces = pieces_of(body)
        for index, piece in enumerate(pieces):
            time.sleep(mode[1] / 1000)
            with lock:
                connection.send_data(stream, piece, end_stream=index == len(pieces) - 1)
                sock.sendall(connection.data_to_send())

    streams = 0
    while True:
        data = sock.recv(65536)
        if not data:
            sock.close()
            return
        with lock:
            events = connection.receive_data(data)
        for event in events:
            if not isinstance(event, h2.events.RequestReceived):
                continue
            headers = dict(event.headers)
            path = headers.get(":path", "")
            token_header = headers.get("authorization", "")
            report("h2", path, token_header)
            streams += 1
            stream = event.stream_id
            status, body = answer_of(path, token_header[len("Bearer "):])
            response_headers = [(":status", status), ("content-type", "application/json"),
                                ("content-length", str(len(body)))]
            if not answered(mode):
                continue
            if mode[0] == "refuse":
                connection.reset_stream(stream, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
            elif mode[0] == "goaway":
                connection.close_connection(last_stream_id=0)
                sock.sendall(connection.data_to_send())
                end_connection(sock)
                return
            elif mode[0] in ("begin-refuse", "begin-refuse-bare"):
                bare = mode[0] == "begin-refuse-bare"
                connection.send_headers(stream, response_headers[:1] if bare else response_headers)
                connection.reset_stream(stream, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
            elif mode[0] == "trickle":
                with lock:
                    connection.send_headers(stream, response_headers)
                    sock.sendall(connection.data_to_send())
                threading.Thread(target=trickle, args=(stream, body), daemon=True).start()
            elif mode[0] == "retire":
                last = streams == mode[1]
                if last:
                    # Written by hand: the h2 state machine sends nothing
                    # more once it has sent GOAWAY, and this stream's answer
                    # is still to come.
                    goaway = hyperframe.frame.GoAwayFrame(0)
                    goaway.last_stream_id = stream
                    sock.sendall(connection.data_to_send() + goaway.serialize())
                    time.sleep(mode[2] / 1000)
                connection.send_headers(stream, response_headers)
                connection.send_data(stream, body, end_stream=True)
                if last:
                    sock.sendall(connection.data_to_send())
                    end_connection(sock)
                    return
            else:
                connection.send_headers(stream, response_headers)
                connection.send_data(stream, body, end_stream=True)
        with lock:
            sock.sendall(connection.data_to_send())


def serve_http1(sock, mode):
    pending = b""
    while True:
        while b"\r\n\r\n" not in pending:
            data = sock.recv(65536)
            if not data:
                sock.close()
                return
            pending += data
        head, pending = pending.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else ""
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        report("http/1.1", path, fields.get("authorization", ""))
        if not answered(mode):
            # Holds the connection open, and answers nothing on it.
            while sock.recv(65536):
                pass
            sock.close()
            return
        status, body = answer_of(path, fields.get("authorization", "")[len("Bearer "):])
        reason = b" OK" if status == "200" else b" Not Found"
        sock.sendall(b"HTTP/1.1 " + status.encode() + reason
                     + b"\r\nContent-Type: application/json\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
        if mode[0] == "trickle":
            for piece in pieces_of(body):
                time.sleep(mode[1] / 1000)
                sock.sendall(piece)
        else:
            sock.sendall(body)


def serve(raw, context, mode):
    try:
        sock = context.wrap_socket(raw, server_side=True)
        if sock.selected_alpn_protocol() == "h2":
            serve_http2(sock, mode)
        else:
            serve_http1(sock, mode)
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        raw.close()


def parse_mode(text):
    parts = text.split(":")
    if parts[0] in ("refuse", "goaway", "begin-refuse", "begin-refuse-bare") and len(parts) == 1:
        return (parts[0],)
    if parts[0] in ("silent", "trickle") and len(parts) == 2:
        return (parts[0], int(parts[1]))
    if parts[0] == "retire" and len(parts) == 3:
        return ("retire", int(parts[1]), int(parts[2]))
    raise argparse.ArgumentTypeError("unknown mode " + text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--certificate", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", type=parse_mode, required=True)
    parser.add_argument("--no-http2", action="store_true",
                        help="offer only HTTP/1.1 through ALPN")
    parser.add_argument("--handshakes", type=int, default=-1,
                        help="hold every connection after the first N before its handshake")
    arguments = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.certificate, arguments.key)
    context.set_alpn_protocols(["http/1.1"] if arguments.no_http2 else ["h2", "http/1.1"])

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with output_lock:
        print("listening", listener.getsockname()[1], flush=True)
    held = []
    accepted = 0
    while True:
        raw, _ = listener.accept()
        accepted += 1
        with output_lock:
            print("accepted", accepted, flush=True)
        if 0 <= arguments.handshakes < accepted:
            held.append(raw)
            continue
        threading.Thread(target=serve, args=(raw, context, arguments.mode), daemon=True).start()


if __name__ == "__main__":
    # The test ends the server by closing its standard input.
    threading.Thread(target=main, daemon=True).start()
    sys.stdin.read()
