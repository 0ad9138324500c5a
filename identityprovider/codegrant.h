// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_LOCAL_CODEGRANT_H
#define HV_LOCAL_CODEGRANT_H

#include <QtCore/qbytearray.h>
#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qhash.h>
#include <QtCore/qstring.h>
#include <QtCore/qstringlist.h>

#include <chrono>
#include <optional>

namespace Hv::Local {

// The authorization codes of the code grant with PKCE (RFC 6749, section
// 4.1; RFC 7636): each is random, lives a minute at most, is bound to the
// client, the redirect URI and the code challenge, and can be redeemed once.
class CodeGrants
{
public:
    // How long a code stays good for: a minute at most by default.
    void setCodeLifetime(std::chrono::milliseconds lifetime) { m_codeLifetime = lifetime; }

    // A code for userName, issued to clientId for redirectUri, challenge
    // (BASE64URL(SHA-256(code_verifier)), RFC 7636, section 4.2), the
    // scope that the person granted, and the nonce of an OpenID Connect
    // request, for its ID token.
    QByteArray issue(const QString &userName, const QString &clientId, const QString &redirectUri,
                     const QString &challenge, const QString &scope,
                     const QString &nonce = QString());

    struct Redemption
    {
        // The user the code was issued for; empty where it is refused.
        QString userName;
        QString scope;
        QString nonce;
        // When the person signed in, in seconds since the epoch.
        qint64 authTime = 0;
        // The digests of the tokens that a code redeemed a second time takes
        // back (RFC 6749, section 4.1.2).
        QByteArrayList tokensToRevoke;
    };
    // Redeems code, where everything it is bound to matches.
    Redemption redeem(const QByteArray &code, const QString &clientId, const QString &redirectUri,
                      const QString &verifier);
    // The digest of a token that redeeming code gave.
    void recordToken(const QByteArray &code, const QByteArray &tokenDigest);

    // S256: BASE64URL(SHA-256(verifier)), without padding.
    static QString challengeFor(const QString &verifier);
    // 43 to 128 characters from [A-Za-z0-9-._~] (RFC 7636, section 4.1).
    static bool isValidVerifier(const QString &verifier);

private:
    struct Code
    {
        QString userName;
        QString clientId;
        QString redirectUri;
        QString challenge;
        QString scope;
        QString nonce;
        qint64 authTime = 0;
        QDeadlineTimer expiry;
        bool redeemed = false;
        QByteArrayList tokens;
    };
    void dropExpired();

    std::chrono::milliseconds m_codeLifetime = std::chrono::seconds(60);
    QHash<QByteArray, Code> m_codes;
};

} // namespace Hv::Local

#endif // HV_LOCAL_CODEGRANT_H
