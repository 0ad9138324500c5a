// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "sessionlogging_p.h"
#include "tokenrequest_p.h"

#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qurlquery.h>

using namespace Qt::StringLiterals;

namespace Hv {

namespace {

// Longer than any sign-in lasts: a larger expires_in is taken for a fault.
constexpr qint64 maxExpiresIn = 10LL * 366 * 24 * 3600;

QByteArray formOf(std::initializer_list<std::pair<QString, QString>> items)
{
    QByteArray form;
    for (const auto &[name, value] : items) {
        if (!form.isEmpty())
            form += '&';
        form += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return form;
}

} // namespace

TokenAnswer TokenAnswer::read(const ProviderAnswer &answer)
{
    TokenAnswer result;
    result.delivery = answer.outcome;
    if (answer.outcome != ProviderAnswer::Outcome::Answered || answer.httpStatus >= 500)
        return result;
    // From here on, an answer that grants nothing usable is a refusal.
    result.outcome = Outcome::Refused;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(answer.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        qCWarning(HV_SESSION, "The token endpoint's answer is not a JSON object (HTTP %d)",
                  answer.httpStatus);
        return result;
    }
    const QJsonObject object = document.object();
    // An error answers with 400 (section 5.2); some providers send it with 200.
    if (object.contains("error"_L1) || answer.httpStatus != 200) {
        result.error = object.value("error"_L1).toString();
        return result;
    }
    const QString accessToken = object.value("access_token"_L1).toString();
    if (accessToken.isEmpty()) {
        qCWarning(HV_SESSION, "The token endpoint's answer has no access_token");
        return result;
    }
    // The type is compared without regard to case (RFC 6749, section 5.1);
    // the library hands over bearer tokens only (RFC 6750).
    if (object.value("token_type"_L1).toString().compare("Bearer"_L1, Qt::CaseInsensitive) != 0) {
        qCWarning(HV_SESSION, "The token endpoint issued a token that is not a bearer token");
        return result;
    }
    result.outcome = Outcome::Granted;
    result.accessToken = accessToken;
    result.refreshToken = object.value("refresh_token"_L1).toString();
    result.idToken = object.value("id_token"_L1).toString();
    const QJsonValue expiresIn = object.value("expires_in"_L1);
    if (!expiresIn.isUndefined()) {
        // A number of seconds; some providers send it as a string.
        bool ok = expiresIn.isDouble();
        double seconds = expiresIn.toDouble();
        if (expiresIn.isString())
            seconds = expiresIn.toString().toDouble(&ok);
        if (ok && seconds >= 1 && seconds <= double(maxExpiresIn))
            result.expiresIn = qint64(seconds);
        else
            qCWarning(HV_SESSION,
                      "The token endpoint's expires_in is not a valid lifetime; "
                      "the token is taken to have none");
    }
    return result;
}

QByteArray TokenRequest::codeExchange(const QString &code, const QUrl &redirectUri,
                                      const QString &clientId, const QString &codeVerifier)
{
    return formOf({ { u"grant_type"_s, u"authorization_code"_s },
                    { u"code"_s, code },
                    { u"redirect_uri"_s, redirectUri.toString(QUrl::FullyEncoded) },
                    { u"client_id"_s, clientId },
                    { u"code_verifier"_s, codeVerifier } });
}

QByteArray TokenRequest::refresh(const QString &refreshToken, const QString &clientId)
{
    return formOf({ { u"grant_type"_s, u"refresh_token"_s },
                    { u"refresh_token"_s, refreshToken },
                    { u"client_id"_s, clientId } });
}

QByteArray TokenRequest::deviceAuthorization(const QString &clientId, const QString &scope)
{
    return formOf({ { u"client_id"_s, clientId }, { u"scope"_s, scope } });
}

QByteArray TokenRequest::deviceCode(const QString &deviceCode, const QString &clientId)
{
    return formOf({ { u"grant_type"_s, u"urn:ietf:params:oauth:grant-type:device_code"_s },
                    { u"device_code"_s, deviceCode },
                    { u"client_id"_s, clientId } });
}

QByteArray TokenRequest::revocation(const QString &token, const QString &tokenTypeHint,
                                    const QString &clientId)
{
    return formOf({ { u"token"_s, token },
                    { u"token_type_hint"_s, tokenTypeHint },
                    { u"client_id"_s, clientId } });
}

} // namespace Hv
