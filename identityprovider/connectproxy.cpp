// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The local identity service's HTTP CONNECT proxy: it tunnels a client's
// connection for a routed host (the API host, by default) to the server that
// stands for it on loopback, and refuses everything else.

#include "identityprovider_p.h"

#include <QtNetwork/qtcpsocket.h>

#include <memory>

namespace Hv::Local {

namespace {

void pipe(QTcpSocket *from, QTcpSocket *to)
{
    QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
    QObject::connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
}

} // namespace

void IdentityProvider::acceptProxyConnection(QTcpSocket *client)
{
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(client, &QTcpSocket::readyRead, this, [this, client, connection] {
        QByteArray head = client->property("hvHead").toByteArray() + client->readAll();
        const qsizetype headEnd = head.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            client->setProperty("hvHead", head);
            if (head.size() > maximumHeaderSize)
                client->abort();
            return;
        }
        disconnect(*connection);
        const QList<QByteArray> requestLine = head.first(head.indexOf("\r\n")).split(' ');
        const QByteArray target = requestLine.value(1);
        const QByteArray host = target.left(target.lastIndexOf(':'));
        m_tunnelTargets.append(target);
        const quint16 port = m_routes.value(host);
        if (requestLine.value(0) != "CONNECT" || !target.endsWith(":443") || port == 0) {
            client->write(
                    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            client->disconnectFromHost();
            return;
        }
        auto *upstream = new QTcpSocket(client);
        const QByteArray early = head.mid(headEnd + 4);
        connect(upstream, &QTcpSocket::connected, client, [client, upstream, early] {
            // A tunnel passes on each piece as it comes: Nagle's algorithm
            // would hold a small one back until the last is acknowledged,
            // and a delayed acknowledgement takes 40 ms.
            client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            upstream->write(early);
            pipe(client, upstream);
            pipe(upstream, client);
            if (client->bytesAvailable() > 0)
                upstream->write(client->readAll());
        });
        connect(upstream, &QTcpSocket::errorOccurred, client, [client, upstream] {
            if (upstream->state() != QAbstractSocket::ConnectedState)
                client->disconnectFromHost();
        });
        upstream->connectToHost(QHostAddress::LocalHost, port);
    });
}

} // namespace Hv::Local
