// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_PROVIDERREQUEST_P_H
#define HV_PROVIDERREQUEST_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include <QtCore/qbytearray.h>
#include <QtCore/qobject.h>
#include <QtCore/qurl.h>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkRequest;

namespace Hv {

// What the identity provider answered to one request.
struct ProviderAnswer
{
    enum class Outcome {
        Answered, // an answer other than a redirect, in body
        Unreachable, // no answer: no connection, or the transfer timeout
        Redirected, // a 3xx: the Session follows no redirect
        TooLarge, // more than maxAnswerSize
    };
    Outcome outcome = Outcome::Unreachable;
    int httpStatus = 0;
    QByteArray body;
    // What the answer says of itself: how long it may be kept (RFC 9111,
    // section 5.2), and its media type.
    QByteArray cacheControl;
    QByteArray contentType;
};

// The rules every request of the Session to the identity provider follows:
// no redirect is followed, so that no code, verifier or token is sent again
// to wherever a 3xx points (RFC 9700, section 4.11); it ends at the transfer
// timeout, and at the same time after it was sent, however the answer
// trickles in; and its answer is read up to a bound.
class ProviderRequests
{
public:
    static constexpr qint64 maxAnswerSize = 1024 * 1024;

    // Endpoints a secret may go to: https, or http to a loopback address
    // (RFC 6749, sections 3.1 and 3.2; RFC 8252, section 8.3).
    static bool isAllowedEndpoint(const QUrl &url);

    explicit ProviderRequests(QNetworkAccessManager *manager) : m_manager(manager) { }

    void setTransferTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

    // GET url, or POST the form (application/x-www-form-urlencoded) where
    // one is given. done is called once, unless context is gone by then.
    void send(const QUrl &url, const std::optional<QByteArray> &form, QObject *context,
              std::function<void(const ProviderAnswer &)> done);
    // GET url with an access token (RFC 6750, section 2.1).
    void sendWithToken(const QUrl &url, const QString &accessToken, QObject *context,
                       std::function<void(const ProviderAnswer &)> done);

    // How many requests have not ended yet.
    int pending() const { return m_pending; }

private:
    void send(QNetworkRequest request, const std::optional<QByteArray> &form, QObject *context,
              std::function<void(const ProviderAnswer &)> done);

    QNetworkAccessManager *m_manager;
    std::chrono::milliseconds m_timeout{ 30000 };
    int m_pending = 0;
};

} // namespace Hv

#endif // HV_PROVIDERREQUEST_P_H
