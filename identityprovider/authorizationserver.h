// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_LOCAL_AUTHORIZATIONSERVER_H
#define HV_LOCAL_AUTHORIZATIONSERVER_H

#include "codegrant.h"
#include "devicegrant.h"
#include "formdata.h"
#include "refreshtokens.h"
#include "signingkeys.h"
#include "userdirectory.h"

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qhash.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qobject.h>
#include <QtCore/qurl.h>
#include <QtHttpServer/qhttpserver.h>
#include <QtNetwork/qhostaddress.h>
#include <QtNetwork/qsslconfiguration.h>

#include <functional>

namespace Hv::Local {

// The authorization endpoint of OAuth 2.0 (RFC 6749): GET /authorize shows a
// sign-in page, its form posts back to /authorize, and a person who signs in
// is sent to the client's registered redirect URI. With the implicit grant
// (section 4.2) the access token travels in the redirect's fragment; with
// the authorization code grant and PKCE (section 4.1, RFC 7636) a code does,
// in the query, and the client trades it at POST /token for the token, and
// for a refresh token where offline access was granted (section 6). POST
// /revoke takes tokens back (RFC 7009), and the metadata document names the
// endpoints (RFC 8414). The tokens it issues are the ones the REST API
// accepts (see IdentityProvider).
//
// It serves plain HTTP on loopback, so that a browser engine reaches it with
// certificate checking left on: a token travels only in a fragment, which no
// browser sends to a server, or in the answer to a loopback client's POST.
class AuthorizationServer : public QObject
{
    Q_OBJECT

public:
    explicit AuthorizationServer(UserDirectory users, QObject *parent = nullptr);
    ~AuthorizationServer() override;

    // client_id and the one redirect URI registered for it, matched exactly;
    // a loopback one registered without a port (http://127.0.0.1/PATH or
    // http://[::1]/PATH) matches on any port (RFC 8252, section 7.3), one
    // registered with a port only on that port. With offlineAccess, a code grant whose
    // scope holds "offline_access" also gets a refresh token.
    void registerClient(const QString &clientId, const QString &redirectUri,
                        bool offlineAccess = true);
    // Seconds until an issued token expires (expires_in); 0 issues expired ones.
    void setTokenLifetime(int seconds) { m_tokenLifetime = seconds; }
    // How long a sign-in page stays good for (10 minutes by default).
    void setPendingLifetime(std::chrono::milliseconds lifetime) { m_pendingLifetime = lifetime; }
    // How long an authorization code stays good for (60 s by default).
    void setCodeLifetime(std::chrono::milliseconds lifetime) { m_codes.setCodeLifetime(lifetime); }
    // How long a device code stays good for (10 minutes by default), and the
    // polling interval it comes with (5 s by default).
    void setDeviceCodeLifetime(std::chrono::seconds lifetime) { m_devices.setLifetime(lifetime); }
    void setDeviceInterval(std::chrono::seconds interval) { m_devices.setInterval(interval); }
    // How many wrong user codes one network (a /24 or a /64) may enter in
    // the window below (5 by default, RFC 8628, section 5.1).
    void setWrongUserCodeLimit(int limit) { m_wrongUserCodeLimit = limit; }
    // How long a network's count of wrong user codes lasts from its first
    // one (10 minutes by default).
    void setWrongUserCodeWindow(std::chrono::milliseconds window)
    {
        m_wrongUserCodeWindow = window;
    }
    // Whether a device authorization names the page with the user code in
    // it, verification_uri_complete (optional: RFC 8628, section 3.2).
    void setCompleteVerificationUri(bool named) { m_completeVerificationUri = named; }
    // How many waiting device codes one client may hold (1,000 by default).
    void setMaxWaitingDeviceCodes(int count) { m_devices.setMaxWaitingPerClient(count); }
    // How long a refresh token stays good for (30 days by default).
    void setRefreshTokenLifetime(std::chrono::seconds lifetime)
    {
        m_refreshTokens.setLifetime(lifetime);
    }

    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    // The same endpoints over HTTPS as well, on a free loopback port that a
    // proxy route leads to; the port, or 0 where it cannot listen.
    quint16 listenEncrypted(const QSslConfiguration &configuration);
    // The base URL that every endpoint's URL starts with (RFC 8414, section 2):
    // its own plain HTTP address, unless another is set, such as the HTTPS
    // host name that a proxy routes to listenEncrypted()'s port.
    QUrl issuerUrl() const;
    void setIssuerUrl(const QUrl &url) { m_issuerUrl = url; }
    // The plain HTTP port listen() took.
    quint16 port() const { return m_port; }
    QUrl authorizationUrl() const { return endpointUrl(u"/authorize"); }
    QUrl tokenUrl() const { return endpointUrl(u"/token"); }
    QUrl revocationUrl() const { return endpointUrl(u"/revoke"); }
    QUrl deviceAuthorizationUrl() const { return endpointUrl(u"/device_authorization"); }
    QUrl verificationUrl() const { return endpointUrl(u"/device"); }
    QUrl metadataUrl() const { return endpointUrl(u"/.well-known/oauth-authorization-server"); }
    QUrl jwksUrl() const { return endpointUrl(u"/jwks"); }
    QUrl userInfoUrl() const { return endpointUrl(u"/userinfo"); }

    // The keys that sign OpenID Connect ID tokens (for a scope with openid),
    // served at jwksUrl(); a rotation takes effect at once.
    SigningKeys &signingKeys() { return m_signingKeys; }
    // Whether ID tokens carry the person's name, e-mail and picture, as
    // some providers' do; otherwise only UserInfo does (true by default).
    void setClaimsInIdToken(bool inIdToken) { m_claimsInIdToken = inIdToken; }
    // The claims about user (OpenID Connect Core 1.0, section 5.1).
    QJsonObject claimsOf(const User &user) const;

    // The user that an issued, unexpired token belongs to, or null.
    const User *userForToken(QByteArrayView token) const;

    // The tokens issued and not expired, by their digests, for another run
    // to go on with; and the same read back.
    QJsonObject saveTokens() const;
    void restoreTokens(const QJsonObject &saved);
    // Where the tokens are kept for the next run: called with saveTokens()
    // whenever a request issued, rotated or revoked one, before its answer
    // goes out. Where it returns false, the request is undone and answered
    // with 503, so that no client holds a token the next run would not know,
    // and a refresh token or a code sent again then still works.
    using TokenStore = std::function<bool(const QJsonObject &tokens)>;
    void setTokenStore(TokenStore store) { m_tokenStore = std::move(store); }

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
        // The code grant's challenge; empty for the implicit grant.
        QString codeChallenge;
        QString nonce;
    };
    struct IssuedToken
    {
        QString userName;
        QString clientId;
        QDeadlineTimer expiry;
    };
    // What a request that issues, rotates or revokes tokens changes.
    struct TokenState
    {
        QHash<QByteArray, IssuedToken> tokens;
        RefreshTokens refreshTokens;
        CodeGrants codes;
        DeviceGrants devices;
    };
    struct Client
    {
        QString redirectUri;
        bool offlineAccess = true;
    };

    QHttpServerResponse authorize(const QHttpServerRequest &request);
    QHttpServerResponse submit(const QHttpServerRequest &request);
    QHttpServerResponse signInPage(const QByteArray &requestId, const PendingAuthorization &pending,
                                   const QString &userName, const QString &message) const;
    QHttpServerResponse token(const QHttpServerRequest &request);
    QHttpServerResponse exchangeCode(const FormItems &form);
    QHttpServerResponse refresh(const FormItems &form);
    QHttpServerResponse revoke(const QHttpServerRequest &request);
    QHttpServerResponse metadata() const;
    // The device authorization grant (RFC 8628), in devicepage.cpp.
    QHttpServerResponse deviceAuthorization(const QHttpServerRequest &request);
    QHttpServerResponse devicePage(const QHttpServerRequest &request);
    QHttpServerResponse deviceSubmit(const QHttpServerRequest &request);
    QHttpServerResponse deviceForm(const QString &userCode, const QString &userName,
                                   const QString &message,
                                   QHttpServerResponse::StatusCode status
                                   = QHttpServerResponse::StatusCode::Ok) const;
    QHttpServerResponse exchangeDeviceCode(const FormItems &form);
    // Whether a network (guessingNetwork()) may enter another user code,
    // and the count of its wrong ones.
    static QString guessingNetwork(const QHostAddress &address);
    bool mayEnterUserCode(const QString &address);
    void wrongUserCode(const QString &address);
    // Tokens for a grant: a refresh token too where the scope holds
    // offline_access and the client may have one.
    // With openid in the scope, an ID token as well, with nonce where the
    // authorization request sent one.
    QJsonObject grantTokens(const QString &userName, const QString &clientId, const QString &scope,
                            const QByteArray &code = {}, const QString &nonce = {},
                            qint64 authTime = 0);
    // OpenID Connect (openid.cpp): the ID token, UserInfo and the key set.
    QString idTokenFor(const QString &userName, const QString &clientId, const QString &nonce,
                       qint64 authTime) const;
    QHttpServerResponse userInfo(const QHttpServerRequest &request);
    QHttpServerResponse keySet() const;
    QHttpServerResponse picture(const QHttpServerRequest &request) const;
    QUrl endpointUrl(QStringView path) const;
    // The answer to the client: in the fragment for the implicit grant, in
    // the query for the code grant (sections 4.2.2 and 4.1.2).
    QHttpServerResponse redirectWithAnswer(const PendingAuthorization &pending,
                                           const QList<std::pair<QString, QString>> &items,
                                           bool inQuery);
    QString issueToken(const QString &userName, const QString &clientId);
    void revokeAccessTokens(const QByteArrayList &digests);
    bool isRegisteredRedirect(const QString &clientId, const QString &redirectUri) const;
    void dropExpired();
    // handle's answer, once the tokens it changed are kept; where they
    // cannot be, the state before it and unsaved().
    using Handler = QHttpServerResponse (AuthorizationServer::*)(const QHttpServerRequest &);
    QHttpServerResponse keepingTokens(Handler handle, const QHttpServerRequest &request,
                                      QHttpServerResponse (*unsaved)());
    static QHttpServerResponse unsavedAnswer();
    void markTokensChanged() { m_tokensChanged = true; }

    UserDirectory m_users;
    QHash<QString, Client> m_clients;
    int m_tokenLifetime = 3600;
    std::chrono::milliseconds m_pendingLifetime = std::chrono::minutes(10);
    QHttpServer m_server;
    quint16 m_port = 0;
    QHostAddress m_address;
    QHash<QByteArray, PendingAuthorization> m_pending;
    // The access tokens issued, by their digests.
    QHash<QByteArray, IssuedToken> m_tokens;
    CodeGrants m_codes;
    DeviceGrants m_devices;
    struct WrongUserCodes
    {
        int count = 0;
        QDeadlineTimer window;
    };
    QHash<QString, WrongUserCodes> m_wrongUserCodes;
    int m_wrongUserCodeLimit = 5;
    std::chrono::milliseconds m_wrongUserCodeWindow = std::chrono::minutes(10);
    RefreshTokens m_refreshTokens;
    SigningKeys m_signingKeys;
    TokenStore m_tokenStore;
    bool m_completeVerificationUri = true;
    bool m_tokensChanged = false;
    bool m_claimsInIdToken = true;
    QUrl m_issuerUrl;
};

} // namespace Hv::Local

#endif // HV_LOCAL_AUTHORIZATIONSERVER_H
