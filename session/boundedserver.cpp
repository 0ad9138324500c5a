// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "boundedserver_p.h"

#include <QtNetwork/qtcpsocket.h>

#include <memory>

namespace Hv {

namespace {

// Where a connection's bytes are in the current request's header, and
// whether a request asked for the connection to close after its answer.
struct HeaderScan
{
    qsizetype inHeader = 0;
    qsizetype inLine = 0;
    bool inRequestLine = true;
    bool refused = false;
    bool closeAfterAnswer = false;
    // The current line, kept while it may be a Connection field.
    QByteArray line;

    void fieldEnded()
    {
        // RFC 9112, section 9.6: "close" among the Connection field's options.
        const qsizetype colon = line.indexOf(':');
        if (colon > 0
            && line.left(colon).trimmed().compare("connection", Qt::CaseInsensitive) == 0) {
            for (const QByteArray &option : line.mid(colon + 1).split(',')) {
                if (option.trimmed().compare("close", Qt::CaseInsensitive) == 0)
                    closeAfterAnswer = true;
            }
        }
    }

    // The status to refuse the header with, once one is due; 0 otherwise.
    int take(QByteArrayView bytes)
    {
        for (const char c : bytes) {
            ++inHeader;
            ++inLine;
            if (c == '\n') {
                const bool empty = inLine <= 2; // "\n" or "\r\n"
                if (empty && !inRequestLine) {
                    // The header's end: the next request starts afresh.
                    inHeader = 0;
                    inRequestLine = true;
                } else if (!empty) {
                    if (!inRequestLine)
                        fieldEnded();
                    inRequestLine = false;
                }
                inLine = 0;
                line.clear();
            } else if (line.size() < 256) {
                line.append(c);
            }
            if (inRequestLine && inLine > BoundedServer::maxRequestLine)
                return 414;
            if (inHeader > BoundedServer::maxHeader)
                return 431;
        }
        return 0;
    }
};

} // namespace

void BoundedServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Connected before the HTTP server's own slot, so that it looks at
    // what has come before the server reads it.
    auto scan = std::make_shared<HeaderScan>();
    connect(socket, &QTcpSocket::readyRead, socket, [socket, scan] {
        if (scan->refused) {
            socket->readAll();
            return;
        }
        const int status = scan->take(socket->peek(socket->bytesAvailable()));
        if (status == 0)
            return;
        scan->closeAfterAnswer = false;
        scan->refused = true;
        socket->readAll();
        socket->write(status == 414 ? "HTTP/1.1 414 URI Too Long\r\n"
                                    : "HTTP/1.1 431 Request Header Fields Too Large\r\n");
        socket->write("Content-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
    });
    // Qt HttpServer keeps the connection open whatever the request asked.
    connect(socket, &QTcpSocket::bytesWritten, socket, [socket, scan] {
        if (scan->closeAfterAnswer && socket->bytesToWrite() == 0)
            socket->disconnectFromHost();
    });
    addPendingConnection(socket);
}

} // namespace Hv
