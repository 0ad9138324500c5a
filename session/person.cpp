// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "person_p.h"

#include <QtCore/qstringlist.h>

using namespace Qt::StringLiterals;

namespace Hv {

// Merges the two sets of claims about a person and reads single values from the result, with
// UserInfo winning where both name a claim; a missing claim reads as empty or false.
QJsonObject Person::claims() const
{
    QJsonObject merged = idTokenClaims;
    for (auto it = userInfoClaims.constBegin(); it != userInfoClaims.constEnd(); ++it)
        merged.insert(it.key(), it.value());
    return merged;
}

// Taken from the ID token alone, so UserInfo claims cannot change who the person is.
QString Person::subject() const
{
    return idTokenClaims.value("sub"_L1).toString();
}

QString Person::name() const
{
    const QJsonObject all = claims();
    if (const QString name = all.value("name"_L1).toString(); !name.isEmpty())
        return name;
    QStringList parts{ all.value("given_name"_L1).toString(),
                       all.value("family_name"_L1).toString() };
    // With only a family name, "Ito", the result is "Ito" without a leading space.
    parts.removeAll(QString());
    return parts.join(u' ');
}

QString Person::email() const
{
    return claims().value("email"_L1).toString();
}

bool Person::emailVerified() const
{
    // Some providers send it as the string "true".
    const QJsonValue verified = claims().value("email_verified"_L1);
    // toBool gives false for a string, hence the second test.
    return verified.toBool() || verified.toString() == "true"_L1;
}

QUrl Person::picture() const
{
    const QUrl url(claims().value("picture"_L1).toString(), QUrl::StrictMode);
    // Only an address a window may load.
    return url.scheme() == "https"_L1 || url.scheme() == "http"_L1 ? url : QUrl();
}

} // namespace Hv
