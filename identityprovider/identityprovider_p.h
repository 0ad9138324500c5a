// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_LOCAL_IDENTITYPROVIDER_P_H
#define HV_LOCAL_IDENTITYPROVIDER_P_H

// What the files of IdentityProvider share: its servers' limits, and the
// HTTP/2 server that QHttpServer runs for it.

#include "identityprovider.h"

#include <QtHttpServer/qabstracthttpserver.h>
#include <QtHttpServer/qhttpserverrequest.h>
#include <QtHttpServer/qhttpserverresponder.h>
#include <QtNetwork/qhttpheaders.h>

namespace Hv::Local {

// The most that a request head may take, to the proxy and the HTTP/1.1 server.
constexpr qsizetype maximumHeaderSize = 64 * 1024;

// The REST API over HTTP/2, through QHttpServer: status, headers and body of
// each scripted answer, without its delays and faults.
class Http2Server : public QAbstractHttpServer
{
public:
    explicit Http2Server(IdentityProvider *service) : m_service(service) { }

protected:
    bool handleRequest(const QHttpServerRequest &request, QHttpServerResponder &responder) override
    {
        RecordedRequest recorded;
        recorded.method = request.method() == QHttpServerRequest::Method::Get ? "GET" : "OTHER";
        recorded.path = request.url().path(QUrl::FullyEncoded).toLatin1();
        recorded.headers = request.headers().toListOfPairs();
        m_service->record(recorded);
        const ScriptedResponse response = m_service->responseFor(recorded);
        ++m_service->m_answeredRequests;
        responder.write(response.body, QHttpHeaders::fromListOfPairs(response.headers),
                        static_cast<QHttpServerResponder::StatusCode>(response.status));
        return true;
    }

    void missingHandler(const QHttpServerRequest &, QHttpServerResponder &responder) override
    {
        responder.write(QHttpServerResponder::StatusCode::NotFound);
    }

private:
    IdentityProvider *m_service;
};

} // namespace Hv::Local

#endif // HV_LOCAL_IDENTITYPROVIDER_P_H
