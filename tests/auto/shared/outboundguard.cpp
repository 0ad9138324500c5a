// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "outboundguard.h"

#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qtcpsocket.h>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace HvTest {

// Turns a loopback listener into the process's default HTTP proxy, so that a request with no proxy
// of its own arrives here, is recorded by its first line and gets a 403. The list outlives the
// single warning: HV_TEST_GUILESS_MAIN reads it after the last test.
OutboundGuard::OutboundGuard()
{
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("the outbound guard cannot listen on loopback");
    // Port 0 above lets the system pick a free port, so serverPort() is only known once listen()
    // has succeeded.
    QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, m_server.serverPort()));
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        // One signal may stand for several waiting connections, hence the loop until null.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                const QByteArray head = socket->readAll();
                // "CONNECT host:443 HTTP/1.1", or a plain request's line.
                const QByteArray target = head.left(head.indexOf("\r\n"));
                m_escapedTargets.append(target);
                qWarning("A request left the test fixture: %s", target.constData());
                socket->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n");
                socket->disconnectFromHost();
            });
        }
    });
}

OutboundGuard::~OutboundGuard()
{
    // Runs after qExec() has returned, so these lines follow the test results.
    for (const QByteArray &target : std::as_const(m_escapedTargets))
        std::fprintf(stderr, "FAIL: a request left the test fixture: %s\n", target.constData());
}

} // namespace HvTest
