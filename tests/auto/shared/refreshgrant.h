// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// A refresh grant sent by hand, as whoever holds a refresh token can send
// one: what the provider makes of a stolen, spent or revoked token.

#ifndef HVTEST_REFRESHGRANT_H
#define HVTEST_REFRESHGRANT_H

#include <QtCore/qdeadlinetimer.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtTest/qtest.h>

#include <memory>

namespace HvTest {

struct RefreshAnswer
{
    int status = 0; // 0: no answer
    QByteArray body;
};

inline RefreshAnswer sendRefreshGrant(const QUrl &tokenUrl, const QString &clientId,
                                      const QString &refreshToken)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(tokenUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setTransferTimeout(10000);
    std::unique_ptr<QNetworkReply> reply(
            manager.post(request,
                         "grant_type=refresh_token&client_id=" + QUrl::toPercentEncoding(clientId)
                                 + "&refresh_token=" + QUrl::toPercentEncoding(refreshToken)));
    if (!QTest::qWaitFor([&reply] { return reply->isFinished(); }, QDeadlineTimer(15000)))
        return {};
    return { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll() };
}

} // namespace HvTest

#endif // HVTEST_REFRESHGRANT_H
