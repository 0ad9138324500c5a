// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_LOCAL_REFRESHTOKENS_H
#define HV_LOCAL_REFRESHTOKENS_H

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qhash.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qstring.h>
#include <QtCore/qstringlist.h>

#include <chrono>
#include <map>
#include <optional>

namespace Hv::Local {

// The refresh tokens of the code grant (RFC 6749, section 6), rotated on
// every use (RFC 9700, section 4.14.2). Each sign-in starts a family: the
// refresh tokens that follow one another, and the access tokens issued with
// them. A spent refresh token that comes back was seen by someone else, and
// ends its whole family.
class RefreshTokens
{
public:
    // How long a refresh token stays good for: 30 days by default.
    void setLifetime(std::chrono::seconds lifetime) { m_lifetime = lifetime; }

    // The first refresh token of a new family, issued with the access token
    // of accessTokenDigest. Families are kept for the provider's lifetime: it
    // serves development and tests, not years.
    QString start(const QString &userName, const QString &clientId, const QStringList &scope,
                  const QByteArray &accessTokenDigest);

    struct Grant
    {
        // The user the family belongs to; empty where the token is refused.
        QString userName;
        QStringList scope;
        QString refreshToken; // the next one
        qsizetype family = -1;
        // A spent token came back: the digests of the access tokens revoked.
        QByteArrayList revokedAccessTokens;
        // More was asked for than the family was granted; nothing is spent.
        bool scopeTooWide = false;
    };
    // Spends the refresh token of refreshTokenDigest, which must be
    // clientId's, for the next one, with the family's scope or the narrower
    // one asked for.
    Grant rotate(const QByteArray &refreshTokenDigest, const QString &clientId,
                 const std::optional<QStringList> &narrowerScope);

    // An access token issued with family's current refresh token.
    void recordAccessToken(qsizetype family, const QByteArray &accessTokenDigest);

    enum class Ownership { Unknown, OtherClient, Revoked };
    // Ends the family of refreshTokenDigest, where it is clientId's; the
    // digests of its access tokens go to revokedAccessTokens.
    Ownership revoke(const QByteArray &refreshTokenDigest, const QString &clientId,
                     QByteArrayList *revokedAccessTokens);

    // The families that still have a refresh token, with digests and
    // wall-clock expiries only, and the same read back in another run.
    QJsonArray save() const;
    void restore(const QJsonArray &families);

private:
    struct Family
    {
        QString userName;
        QString clientId;
        QStringList scope;
        QByteArrayList accessTokens;
        // Every refresh token issued to it, spent ones included.
        QByteArrayList refreshTokens;
    };
    struct Token
    {
        qsizetype family;
        QDeadlineTimer expiry;
        bool spent = false;
    };
    QString issue(qsizetype family);
    void insert(const QByteArray &digest, const Token &token);
    QByteArrayList endFamily(qsizetype family);
    void dropExpired();

    std::chrono::seconds m_lifetime = std::chrono::hours(24 * 30);
    QList<Family> m_families;
    QHash<QByteArray, Token> m_tokens;
    // The tokens by their expiry, so that dropping the expired ones costs
    // what they are, not what was ever issued.
    std::multimap<qint64, QByteArray> m_byExpiry;
};

} // namespace Hv::Local

#endif // HV_LOCAL_REFRESHTOKENS_H
