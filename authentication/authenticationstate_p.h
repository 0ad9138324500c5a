// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_AUTHENTICATIONSTATE_P_H
#define HV_AUTHENTICATIONSTATE_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include "authenticationstate.h"

#include <QtCore/qbytearray.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariantmap.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qnetworkrequest.h>

#include <chrono>
#include <functional>

namespace Hv {

class AuthenticationStatePrivate
{
    Q_DECLARE_PUBLIC(AuthenticationState)

public:
    explicit AuthenticationStatePrivate(AuthenticationState *owner);
    virtual ~AuthenticationStatePrivate();

    void clearUserInfo();

    void fetchUserProfile();
    void applyUserProfile(const QByteArray &body);

    void fetchAnalyticsId();
    void applyAnalyticsId(const QByteArray &body);
    void setAnalyticsId(const QString &value);

    void sendAuthorizedGet(const QString &path, const char *failurePrefix,
                           std::function<void(const QByteArray &body)> onSuccess,
                           std::function<void()> onFailure);
    // What a reply handler needs of the request it answers.
    struct PendingRequest
    {
        QString sentWithToken;
        const char *failurePrefix;
        std::function<void(const QByteArray &body)> onSuccess;
        std::function<void()> onFailure;
        // A request that the server did not process is sent once more.
        enum Attempt { FirstAttempt, Retry } attempt;
    };
    void sendRequest(const QNetworkRequest &request, PendingRequest pending);
    void handleReply(QNetworkReply *reply, const PendingRequest &pending, bool requestWasSent);

    bool hasBearerToken() const;

    // Opens the identity API's connection ahead of the first request, on the
    // manager and with the TLS offer that the requests will use, so that they
    // go over it.
    void preconnect();

    AuthenticationState *q_ptr;

    QString accessToken;
    Authentication::AccessTokenType accessTokenType = Authentication::InvalidTokenType;

    QString userId;
    QString userName;
    QString emailId;
    QString firstName;
    QString lastName;
    bool emailVerified = false;
    QString countryCode;
    QString language;
    QVariantMap profileImages;
    QString eidmGuid;

    QString analyticsId;

    // How long a request may go without an answer, and an answer without
    // more data, before it fails. Without it, a request that Qt loses on a
    // connection the server is retiring would never end.
    std::chrono::milliseconds transferTimeout = QNetworkRequest::DefaultTransferTimeout;

    QNetworkAccessManager networkAccessManager;
};

// For the session module, while the person is on the provider's page or the
// stored sign-in is being read: the state's preconnect().
HVAUTHENTICATION_EXPORT void preconnectIdentityApi();

} // namespace Hv

#endif // HV_AUTHENTICATIONSTATE_P_H
