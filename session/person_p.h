// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_PERSON_P_H
#define HV_PERSON_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include <QtCore/qjsonobject.h>
#include <QtCore/qstring.h>
#include <QtCore/qurl.h>
#include <QtCore/qvariantmap.h>

namespace Hv {

// Who is signed in, as OpenID Connect says: the claims of the checked ID
// token, with those of UserInfo over them (OpenID Connect Core 1.0, section
// 5.1), and the standard claims that a window shows.
struct Person
{
    // The ID token's claims, which a refresh's ID token is held against
    // (section 12.2).
    QJsonObject idTokenClaims;
    // What UserInfo answered, for the same sub.
    QJsonObject userInfoClaims;

    bool isEmpty() const { return idTokenClaims.isEmpty(); }
    QJsonObject claims() const;

    QString subject() const;
    // name, else given_name and family_name.
    QString name() const;
    QString email() const;
    bool emailVerified() const;
    QUrl picture() const;

    friend bool operator==(const Person &a, const Person &b)
    {
        return a.idTokenClaims == b.idTokenClaims && a.userInfoClaims == b.userInfoClaims;
    }
    friend bool operator!=(const Person &a, const Person &b) { return !(a == b); }
};

} // namespace Hv

#endif // HV_PERSON_P_H
