// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_LOCAL_REFRESHTOKENS_H
#define HV_LOCAL_REFRESHTOKENS_H

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qhash.h>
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

    // The first refresh token of a new family, issued with accessToken.
    // Families are kept for the provider's lifetime: it serves development
    // and tests, not years.
    QString start(const QString &userName, const QString &clientId, const QStringList &scope,
                  const QString &accessToken);

    struct Grant
    {
        // The user the family belongs to; empty where the token is refused.
        QString userName;
        QStringList scope;
        QString refreshToken; // the next one
        qsizetype family = -1;
        // A spent token came back: these access tokens are revoked.
        QStringList revokedAccessTokens;
        // More was asked for than the family was granted; nothing is spent.
        bool scopeTooWide = false;
    };
    // Spends refreshToken, which must be clientId's, for the next one, with
    // the family's scope or the narrower one asked for.
    Grant rotate(const QString &refreshToken, const QString &clientId,
                 const std::optional<QStringList> &narrowerScope);

    // An access token issued with family's current refresh token.
    void recordAccessToken(qsizetype family, const QString &accessToken);

    enum class Ownership { Unknown, OtherClient, Revoked };
    // Ends the family of refreshToken, where it is clientId's; its access
    // tokens go to revokedAccessTokens.
    Ownership revoke(const QString &refreshToken, const QString &clientId,
                     QStringList *revokedAccessTokens);

private:
    struct Family
    {
        QString userName;
        QString clientId;
        QStringList scope;
        QStringList accessTokens;
        // Every refresh token issued to it, spent ones included.
        QStringList refreshTokens;
    };
    struct Token
    {
        qsizetype family;
        QDeadlineTimer expiry;
        bool spent = false;
    };
    QString issue(qsizetype family);
    QStringList endFamily(qsizetype family);
    void dropExpired();

    std::chrono::seconds m_lifetime = std::chrono::hours(24 * 30);
    QList<Family> m_families;
    QHash<QString, Token> m_tokens;
    // The tokens by their expiry, so that dropping the expired ones costs
    // what they are, not what was ever issued.
    std::multimap<qint64, QString> m_byExpiry;
};

} // namespace Hv::Local

#endif // HV_LOCAL_REFRESHTOKENS_H
