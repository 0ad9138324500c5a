#!/usr/bin/env python3
# Copyright (C) 2026 The HVAuthentication developers
# SPDX-License-Identifier: BSD-3-Clause

"""The identity API's two endpoints over HTTPS, with HTTP/2 framing that
nginx cannot be told to produce, for the resend tests.

Speaks HTTP/2 (the h2 library) where the client offers it through ALPN, and
HTTP/1.1 otherwise. On HTTP/2 it treats streams as --mode says:

  refuse        every stream is reset with REFUSED_STREAM
  goaway        the first request gets GOAWAY with last stream 0, then the
                connection ends
  retire:N:MS   the Nth stream of a connection gets GOAWAY naming it as the
                last one, its answer MS milliseconds later, then the
                connection ends (a server retiring a connection, slowly)

Every request that arrives is a line on standard output,
"PROTOCOL PATH TOKEN", where TOKEN is what follows "Bearer ". The first line
is "listening PORT". Answers carry the token: {"userId": TOKEN} and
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


def serve_http2(sock, mode):
    connection = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    connection.initiate_connection()
    sock.sendall(connection.data_to_send())
    streams = 0
    while True:
        data = sock.recv(65536)
        if not data:
            sock.close()
            return
        for event in connection.receive_data(data):
            if not isinstance(event, h2.events.RequestReceived):
                continue
            headers = dict(event.headers)
            path = headers.get(":path", "")
            token_header = headers.get("authorization", "")
            report("h2", path, token_header)
            streams += 1
            stream = event.stream_id
            if mode[0] == "refuse":
                connection.reset_stream(stream, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
            elif mode[0] == "goaway":
                connection.close_connection(last_stream_id=0)
                sock.sendall(connection.data_to_send())
                end_connection(sock)
                return
            else:
                last = streams == mode[1]
                if last:
                    # Written by hand: the h2 state machine sends nothing
                    # more once it has sent GOAWAY, and this stream's answer
                    # is still to come.
                    goaway = hyperframe.frame.GoAwayFrame(0)
                    goaway.last_stream_id = stream
                    sock.sendall(connection.data_to_send() + goaway.serialize())
                    time.sleep(mode[2] / 1000)
                body = answer_body(path, token_header[len("Bearer "):])
                status = "200" if body is not None else "404"
                body = body or b"{}"
                connection.send_headers(stream, [(":status", status),
                                                 ("content-type", "application/json"),
                                                 ("content-length", str(len(body)))])
                connection.send_data(stream, body, end_stream=True)
                if last:
                    sock.sendall(connection.data_to_send())
                    end_connection(sock)
                    return
        sock.sendall(connection.data_to_send())


def serve_http1(sock):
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
        body = answer_body(path, fields.get("authorization", "")[len("Bearer "):])
        status = b"200 OK" if body is not None else b"404 Not Found"
        body = body or b"{}"
        sock.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def serve(raw, context, mode):
    try:
        sock = context.wrap_socket(raw, server_side=True)
        if sock.selected_alpn_protocol() == "h2":
            serve_http2(sock, mode)
        else:
            serve_http1(sock)
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        raw.close()


def parse_mode(text):
    parts = text.split(":")
    if parts[0] in ("refuse", "goaway") and len(parts) == 1:
        return (parts[0],)
    if parts[0] == "retire" and len(parts) == 3:
        return ("retire", int(parts[1]), int(parts[2]))
    raise argparse.ArgumentTypeError("unknown mode " + text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--certificate", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", type=parse_mode, required=True)
    arguments = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.certificate, arguments.key)
    context.set_alpn_protocols(["h2", "http/1.1"])

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with output_lock:
        print("listening", listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw, context, arguments.mode), daemon=True).start()


if __name__ == "__main__":
    # The test ends the server by closing its standard input.
    threading.Thread(target=main, daemon=True).start()
    sys.stdin.read()
