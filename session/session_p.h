// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_SESSION_P_H
#define HV_SESSION_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include "secretstore_p.h"
#include "session.h"

#include <QtCore/qpointer.h>
#include <QtCore/qtimer.h>
#include <QtNetwork/qnetworkaccessmanager.h>

#include <functional>

class QOAuth2AuthorizationCodeFlow;
class QNetworkReply;

namespace Hv {

class SessionPrivate
{
    Q_DECLARE_PUBLIC(Session)

public:
    explicit SessionPrivate(Session *owner);
    virtual ~SessionPrivate();

    // What a token request's answer said, read off the reply as it finishes:
    // QtNetworkAuth 6.8 reports only that the request failed.
    enum class TokenAnswer { None, Unreachable, Refused };

    void setStatus(Session::Status value);
    void setErrorString(const QString &value);
    void setNotice(const QString &value);
    void setExpiresAt(const QDateTime &value);

    // Runs next once the endpoints are known, from the issuer's metadata
    // (RFC 8414) where they were not given by hand; fails the sign-in
    // otherwise.
    void withEndpoints(std::function<void()> next, std::function<void()> failed);
    bool applyMetadata(QNetworkReply *reply);

    QOAuth2AuthorizationCodeFlow *newFlow();
    bool attachReplyHandler(QOAuth2AuthorizationCodeFlow *flow);
    void openInBrowser(const QUrl &url);
    void takeTokens();
    void refresh();
    void tokenRequestFailed();
    void authorizationFailed(const QString &error);
    void scheduleRefresh();
    void handOver();
    void checkProfile();

    void store();
    void forget();
    QString storeKey() const;
    void storeUnavailable();

    void endSignIn();
    void signInEnded(const QString &error, Session::Status statusWithoutToken);
    void signOutLocally(const QString &reason);

    Session *q_ptr;

    QUrl issuer;
    QUrl authorizationUrl;
    QUrl tokenUrl;
    QUrl revocationUrl;
    QString clientId;
    QString scope = QStringLiteral("profile offline_access");
    QUrl redirectUri;
    bool remember = true;
    int refreshLeadTime = 60;

    Session::Status status = Session::SignedOut;
    QString errorString;
    QString notice;
    QDateTime expiresAt;

    // Secrets: in memory, and in the secret store where remembered; never
    // in a log, a file or a setting.
    QString accessToken;
    QString refreshToken;

    bool refreshing = false;
    // A read of the secret store is under way, and no sign-in has begun.
    bool restoring = false;
    // One refresh is tried when the API refuses the profile.
    bool profileRefreshTried = false;
    bool storeUnavailableSaid = false;
    TokenAnswer lastTokenAnswer = TokenAnswer::None;

    QNetworkAccessManager networkAccessManager;
    QPointer<QOAuth2AuthorizationCodeFlow> flow;
    QTimer refreshTimer;
    SecretStore secretStore;
};

} // namespace Hv

#endif // HV_SESSION_P_H
