// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "storedsignin_p.h"

#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>

using namespace Qt::StringLiterals;

namespace Hv {

QByteArray StoredSignIn::toJson() const
{
    // The expiry in UTC, with its offset, so that it reads the same in any
    // time zone.
    QJsonObject entry{ { u"refreshToken"_s, refreshToken },
                       { u"accessToken"_s, accessToken },
                       { u"expiresAt"_s,
                         expiresAt.isValid() ? expiresAt.toUTC().toString(Qt::ISODateWithMs)
                                             : QString() } };
    if (!person.isEmpty()) {
        entry.insert(u"idToken"_s, idToken);
        entry.insert(u"idTokenClaims"_s, person.idTokenClaims);
        entry.insert(u"userInfo"_s, person.userInfoClaims);
    }
    return QJsonDocument(entry).toJson(QJsonDocument::Compact);
}

std::optional<StoredSignIn> StoredSignIn::fromJson(const QByteArray &data)
{
    const QJsonObject entry = QJsonDocument::fromJson(data).object();
    StoredSignIn stored;
    stored.accessToken = entry.value("accessToken"_L1).toString();
    stored.refreshToken = entry.value("refreshToken"_L1).toString();
    // Entries of earlier versions have no offset: they were written, and
    // are read, in local time.
    stored.expiresAt
            = QDateTime::fromString(entry.value("expiresAt"_L1).toString(), Qt::ISODateWithMs);
    // Entries of earlier versions have no person.
    stored.idToken = entry.value("idToken"_L1).toString();
    stored.person.idTokenClaims = entry.value("idTokenClaims"_L1).toObject();
    stored.person.userInfoClaims = entry.value("userInfo"_L1).toObject();
    if (stored.accessToken.isEmpty() && stored.refreshToken.isEmpty())
        return std::nullopt;
    return stored;
}

} // namespace Hv
