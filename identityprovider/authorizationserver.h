// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_LOCAL_AUTHORIZATIONSERVER_H
#define HV_LOCAL_AUTHORIZATIONSERVER_H

#include "userdirectory.h"

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qhash.h>
#include <QtCore/qobject.h>
#include <QtCore/qurl.h>
#include <QtHttpServer/qhttpserver.h>
#include <QtNetwork/qhostaddress.h>

namespace Hv::Local {

// The authorization endpoint of the OAuth 2.0 implicit grant (RFC 6749,
// section 4.2): GET /authorize shows a sign-in page, its form posts back to
// /authorize, and a person who signs in is sent to the client's registered
// redirect URI with an access token in the fragment. The tokens it issues
// are the ones the REST API accepts (see IdentityProvider).
//
// It serves plain HTTP on loopback, so that a browser engine reaches it with
// certificate checking left on; the tokens themselves only ever travel in a
// redirect's fragment, which no browser sends to a server.
class AuthorizationServer : public QObject
{
    Q_OBJECT

public:
    explicit AuthorizationServer(UserDirectory users, QObject *parent = nullptr);
    ~AuthorizationServer() override;

    // client_id and the one redirect URI registered for it, matched exactly.
    void registerClient(const QString &clientId, const QString &redirectUri);
    // Seconds until an issued token expires (expires_in); 0 issues expired ones.
    void setTokenLifetime(int seconds) { m_tokenLifetime = seconds; }

    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    QUrl authorizationUrl() const;

    // The user that an issued, unexpired token belongs to, or null.
    const User *userForToken(QByteArrayView token) const;

Q_SIGNALS:
    // What happened, for the program's output: never a token or a password.
    void event(const QString &description);

private:
    struct PendingAuthorization
    {
        QString clientId;
        QString redirectUri;
        QString state;
        QString scope;
        QDeadlineTimer expiry;
        int failedAttempts = 0;
    };
    struct IssuedToken
    {
        QString userName;
        QDeadlineTimer expiry;
    };

    QHttpServerResponse authorize(const QHttpServerRequest &request);
    QHttpServerResponse submit(const QHttpServerRequest &request);
    QHttpServerResponse signInPage(const QByteArray &requestId, const PendingAuthorization &pending,
                                   const QString &userName, const QString &message) const;
    QHttpServerResponse redirectWithFragment(const PendingAuthorization &pending,
                                             const QList<std::pair<QString, QString>> &items);
    void dropExpired();

    UserDirectory m_users;
    QHash<QString, QString> m_clients;
    int m_tokenLifetime = 3600;
    QHttpServer m_server;
    quint16 m_port = 0;
    QHostAddress m_address;
    QHash<QByteArray, PendingAuthorization> m_pending;
    QHash<QByteArray, IssuedToken> m_tokens;
};

} // namespace Hv::Local

#endif // HV_LOCAL_AUTHORIZATIONSERVER_H
