// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_IDTOKEN_P_H
#define HV_IDTOKEN_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include <QtCore/qdatetime.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qstring.h>
#include <QtCore/qstringlist.h>

#include <optional>

namespace Hv {

// An OpenID Connect ID token, checked as OpenID Connect Core 1.0, section
// 3.1.3.7, asks: its JWS signature (RFC 7515) under one of the issuer's
// keys (RFC 7517), with the algorithm pinned to those the issuer names, and
// its claims. The signature is verified by latchset jose (libjose).
struct IdToken
{
    // What the token must say.
    struct Expectations
    {
        QString issuer;
        QString clientId;
        // The algorithms the issuer signs with; RS256 where it names none.
        QStringList algorithms;
        // The nonce the authorization request sent; none for a device grant.
        QString nonce;
        // max_age, where the authorization request sent one.
        std::optional<qint64> maxAge;
        // The claims of the sign-in's first ID token, for one a refresh
        // returns (section 12.2): the same iss, sub and aud, and a nonce
        // absent or the same.
        QJsonObject previous;
        QDateTime now;
    };

    struct Check
    {
        enum class Outcome {
            Valid,
            // Signed with a key the key set does not hold: fetching the set
            // again may find it (a rotation).
            UnknownKey,
            // The key set could not be read: nothing was checked.
            KeysUnavailable,
            Refused,
        };
        Outcome outcome = Outcome::Refused;
        // Why it was refused, for the log: never a token.
        QString reason;
        QJsonObject claims;
    };

    // Clocks of the provider and of this machine may differ this much.
    static constexpr qint64 allowedClockSkew = 60;

    // Whether this build checks ID tokens (it does where libjose was found).
    static bool isSupported();

    static Check check(const QString &token, const QJsonArray &keys,
                       const Expectations &expectations);
};

} // namespace Hv

#endif // HV_IDTOKEN_P_H
