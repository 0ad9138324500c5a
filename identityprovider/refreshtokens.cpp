// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "refreshtokens.h"

#include "formdata.h"
#include "savedstate.h"

#include <QtCore/qjsonobject.h>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace Hv::Local {

QString RefreshTokens::start(const QString &userName, const QString &clientId,
                             const QStringList &scope, const QByteArray &accessTokenDigest)
{
    dropExpired();
    m_families.append({ userName, clientId, scope, { accessTokenDigest }, {} });
    return issue(m_families.size() - 1);
}

RefreshTokens::Grant RefreshTokens::rotate(const QByteArray &refreshTokenDigest,
                                           const QString &clientId,
                                           const std::optional<QStringList> &narrowerScope)
{
    dropExpired();
    const auto it = m_tokens.find(refreshTokenDigest);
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

void RefreshTokens::recordAccessToken(qsizetype family, const QByteArray &accessTokenDigest)
{
    if (family >= 0 && family < m_families.size())
        m_families[family].accessTokens.append(accessTokenDigest);
}

RefreshTokens::Ownership RefreshTokens::revoke(const QByteArray &refreshTokenDigest,
                                               const QString &clientId,
                                               QByteArrayList *revokedAccessTokens)
{
    dropExpired();
    const auto it = m_tokens.constFind(refreshTokenDigest);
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
    const QByteArray digest = tokenDigest(token);
    insert(digest, { family, QDeadlineTimer(m_lifetime), false });
    m_families[family].refreshTokens.append(digest);
    return token;
}

void RefreshTokens::insert(const QByteArray &digest, const Token &token)
{
    m_tokens.insert(digest, token);
    m_byExpiry.emplace(token.expiry.deadline(), digest);
}

QByteArrayList RefreshTokens::endFamily(qsizetype family)
{
    // Their entries by expiry go when they would have expired.
    for (const QByteArray &digest : std::as_const(m_families[family].refreshTokens))
        m_tokens.remove(digest);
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

QJsonArray RefreshTokens::save() const
{
    QJsonArray families;
    for (const Family &family : m_families) {
        QJsonArray refreshTokens;
        for (const QByteArray &digest : family.refreshTokens) {
            const auto token = m_tokens.constFind(digest);
            if (token == m_tokens.cend() || token->expiry.hasExpired())
                continue;
            refreshTokens.append(QJsonObject{ { u"digest"_s, savedDigest(digest) },
                                              { u"expires"_s, savedDeadline(token->expiry) },
                                              { u"spent"_s, token->spent } });
        }
        if (refreshTokens.isEmpty())
            continue;
        QJsonArray accessTokens;
        for (const QByteArray &digest : family.accessTokens)
            accessTokens.append(savedDigest(digest));
        families.append(QJsonObject{ { u"user"_s, family.userName },
                                     { u"client"_s, family.clientId },
                                     { u"scope"_s, QJsonArray::fromStringList(family.scope) },
                                     { u"accessTokens"_s, accessTokens },
                                     { u"refreshTokens"_s, refreshTokens } });
    }
    return families;
}

void RefreshTokens::restore(const QJsonArray &families)
{
    for (const QJsonValue &value : families) {
        const QJsonObject saved = value.toObject();
        Family family{ saved.value(u"user"_s).toString(),
                       saved.value(u"client"_s).toString(),
                       saved.value(u"scope"_s).toVariant().toStringList(),
                       {},
                       {} };
        if (family.userName.isEmpty() || family.clientId.isEmpty())
            continue;
        for (const QJsonValue &digest : saved.value(u"accessTokens"_s).toArray())
            family.accessTokens.append(restoredDigest(digest));
        const qsizetype index = m_families.size();
        for (const QJsonValue &tokenValue : saved.value(u"refreshTokens"_s).toArray()) {
            const QJsonObject token = tokenValue.toObject();
            const QByteArray digest = restoredDigest(token.value(u"digest"_s));
            if (digest.isEmpty())
                continue;
            insert(digest,
                   { index, restoredDeadline(token.value(u"expires"_s)),
                     token.value(u"spent"_s).toBool() });
            family.refreshTokens.append(digest);
        }
        m_families.append(std::move(family));
    }
    dropExpired();
}

} // namespace Hv::Local
