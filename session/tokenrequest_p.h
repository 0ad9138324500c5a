// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_TOKENREQUEST_P_H
#define HV_TOKENREQUEST_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include "providerrequest_p.h"

#include <QtCore/qstring.h>
#include <QtCore/qurl.h>

#include <optional>

namespace Hv {

// The token endpoint's answer (RFC 6749, sections 5.1 and 5.2), read by the
// Session itself: nothing of it reaches a log.
struct TokenAnswer
{
    enum class Outcome {
        Granted,
        // An error of section 5.2, or an answer that grants nothing usable:
        // asking again the same way gives the same answer.
        Refused,
        // No usable answer now: no connection, a timeout, a redirect, a 5xx
        // or an answer too large. Asking later may work.
        Unreachable,
    };
    Outcome outcome = Outcome::Unreachable;
    // How the answer came: for an unreachable one, why.
    ProviderAnswer::Outcome delivery = ProviderAnswer::Outcome::Unreachable;
    // The error code of section 5.2, where one was given.
    QString error;
    QString accessToken;
    QString refreshToken;
    // OpenID Connect's ID token, unchecked: see IdToken.
    QString idToken;
    // Seconds; absent where the answer gave none, or none that makes sense.
    std::optional<qint64> expiresIn;

    static TokenAnswer read(const ProviderAnswer &answer);
};

// The forms of the two token requests of the Session.
struct TokenRequest
{
    // The authorization code grant with PKCE (RFC 6749, section 4.1.3;
    // RFC 7636, section 4.5).
    static QByteArray codeExchange(const QString &code, const QUrl &redirectUri,
                                   const QString &clientId, const QString &codeVerifier);
    // A refresh (RFC 6749, section 6).
    static QByteArray refresh(const QString &refreshToken, const QString &clientId);
    // A device authorization request (RFC 8628, section 3.1), and the
    // device's poll of the token endpoint (section 3.4).
    static QByteArray deviceAuthorization(const QString &clientId, const QString &scope);
    static QByteArray deviceCode(const QString &deviceCode, const QString &clientId);
    // A revocation (RFC 7009, section 2.1).
    static QByteArray revocation(const QString &token, const QString &tokenTypeHint,
                                 const QString &clientId);
};

} // namespace Hv

#endif // HV_TOKENREQUEST_P_H
