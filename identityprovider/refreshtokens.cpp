// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "refreshtokens.h"

#include "formdata.h"

#include <algorithm>
#include <utility>

namespace Hv::Local {

QString RefreshTokens::start(const QString &userName, const QString &clientId,
                             const QStringList &scope, const QString &accessToken)
{
    dropExpired();
    m_families.append({ userName, clientId, scope, { accessToken }, {} });
    return issue(m_families.size() - 1);
}

RefreshTokens::Grant RefreshTokens::rotate(const QString &refreshToken, const QString &clientId,
                                           const std::optional<QStringList> &narrowerScope)
{
    dropExpired();
    const auto it = m_tokens.find(refreshToken);
    if (it == m_tokens.end())
        return {};
    const Family &family = m_families.at(it->family);
    if (family.clientId != clientId)
        return {};
    if (it->spent) {
        Grant reuse;
        reuse.family = it->family;
        reuse.revokedAccessTokens = endFamily(it->family);
        return reuse;
    }
    const QStringList scope = narrowerScope.value_or(family.scope);
    if (!std::all_of(scope.cbegin(), scope.cend(),
                     [&family](const QString &item) { return family.scope.contains(item); })) {
        Grant refused;
        refused.scopeTooWide = true;
        return refused;
    }
    it->spent = true;
    const qsizetype familyIndex = it->family;
    return { family.userName, scope, issue(familyIndex), familyIndex, {}, false };
}

void RefreshTokens::recordAccessToken(qsizetype family, const QString &accessToken)
{
    if (family >= 0 && family < m_families.size())
        m_families[family].accessTokens.append(accessToken);
}

RefreshTokens::Ownership RefreshTokens::revoke(const QString &refreshToken, const QString &clientId,
                                               QStringList *revokedAccessTokens)
{
    dropExpired();
    const auto it = m_tokens.constFind(refreshToken);
    if (it == m_tokens.cend())
        return Ownership::Unknown;
    if (m_families.at(it->family).clientId != clientId)
        return Ownership::OtherClient;
    *revokedAccessTokens = endFamily(it->family);
    return Ownership::Revoked;
}

QString RefreshTokens::issue(qsizetype family)
{
    const QString token = QString::fromLatin1(randomHandle(32));
    const QDeadlineTimer expiry(m_lifetime);
    m_tokens.insert(token, { family, expiry, false });
    m_byExpiry.emplace(expiry.deadline(), token);
    m_families[family].refreshTokens.append(token);
    return token;
}

QStringList RefreshTokens::endFamily(qsizetype family)
{
    // Their entries by expiry go when they would have expired.
    for (const QString &token : std::as_const(m_families[family].refreshTokens))
        m_tokens.remove(token);
    m_families[family].refreshTokens.clear();
    return std::exchange(m_families[family].accessTokens, {});
}

void RefreshTokens::dropExpired()
{
    const qint64 now = QDeadlineTimer::current().deadline();
    while (!m_byExpiry.empty() && m_byExpiry.begin()->first <= now) {
        m_tokens.remove(m_byExpiry.begin()->second);
        m_byExpiry.erase(m_byExpiry.begin());
    }
}

} // namespace Hv::Local
