// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_BOUNDEDSERVER_P_H
#define HV_BOUNDEDSERVER_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include <QtNetwork/qtcpserver.h>

namespace Hv {

// The loopback port's listening socket, which bounds what a client may send
// before its request's header ends: Qt HttpServer keeps a request line and
// header fields until they end, so any local user could otherwise grow the
// application without bound. A request line longer than maxRequestLine is
// answered 414, a header longer than maxHeader 431 (RFC 9112, section 3),
// and the connection is closed. So is one whose request asked for it
// (Connection: close), once its answer is sent.
class BoundedServer : public QTcpServer
{
public:
    using QTcpServer::QTcpServer;

    static constexpr qsizetype maxRequestLine = 8 * 1024;
    static constexpr qsizetype maxHeader = 32 * 1024;

protected:
    void incomingConnection(qintptr descriptor) override;
};

} // namespace Hv

#endif // HV_BOUNDEDSERVER_P_H
