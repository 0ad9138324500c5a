// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "codegrant.h"

#include "authorizationserver.h"
#include "formdata.h"

#include <QtCore/qcryptographichash.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qregularexpression.h>
#include <QtHttpServer/qhttpserverrequest.h>
#include <QtHttpServer/qhttpserverresponse.h>
#include <QtNetwork/qhttpheaders.h>

using namespace Qt::StringLiterals;

namespace Hv::Local {

namespace {

constexpr qsizetype maximumTokenRequestSize = 8 * 1024;
// A redeemed code is remembered this long, so that its replay still takes
// back the tokens it gave.
constexpr auto redeemedRetention = std::chrono::hours(24);

// The token endpoint's answers are never cached (RFC 6749, section 5.1).
QHttpServerResponse jsonAnswer(const QJsonObject &object, QHttpServerResponse::StatusCode status)
{
    QHttpServerResponse response("application/json",
                                 QJsonDocument(object).toJson(QJsonDocument::Compact), status);
    QHttpHeaders headers = response.headers();
    headers.append(QHttpHeaders::WellKnownHeader::CacheControl, "no-store");
    headers.append(QHttpHeaders::WellKnownHeader::Pragma, "no-cache");
    response.setHeaders(std::move(headers));
    return response;
}

// An error of RFC 6749, section 5.2.
QHttpServerResponse tokenError(const QString &error)
{
    return jsonAnswer({ { u"error"_s, error } }, QHttpServerResponse::StatusCode::BadRequest);
}

} // namespace

QByteArray CodeGrants::issue(const QString &userName, const QString &clientId,
                             const QString &redirectUri, const QString &challenge)
{
    dropExpired();
    const QByteArray code = randomHandle(32);
    m_codes.insert(code,
                   { userName,
                     clientId,
                     redirectUri,
                     challenge,
                     QDeadlineTimer(m_codeLifetime),
                     false,
                     {} });
    return code;
}

CodeGrants::Redemption CodeGrants::redeem(const QByteArray &code, const QString &clientId,
                                          const QString &redirectUri, const QString &verifier)
{
    dropExpired();
    const auto it = m_codes.find(code);
    if (it == m_codes.end())
        return {};
    if (it->redeemed) {
        // A code that comes back was seen by someone else: what it gave goes too.
        Redemption replay{ QString(), std::exchange(it->tokens, {}) };
        return replay;
    }
    if (it->expiry.hasExpired() || it->clientId != clientId || it->redirectUri != redirectUri
        || challengeFor(verifier) != it->challenge) {
        return {};
    }
    it->redeemed = true;
    it->expiry.setRemainingTime(redeemedRetention);
    return { it->userName, {} };
}

void CodeGrants::recordToken(const QByteArray &code, const QString &token)
{
    const auto it = m_codes.find(code);
    if (it != m_codes.end())
        it->tokens.append(token);
}

QString CodeGrants::challengeFor(const QString &verifier)
{
    return QString::fromLatin1(
            QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                    .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool CodeGrants::isValidVerifier(const QString &verifier)
{
    static const QRegularExpression form(u"^[A-Za-z0-9\\-._~]{43,128}$"_s);
    return form.match(verifier).hasMatch();
}

void CodeGrants::dropExpired()
{
    m_codes.removeIf([](const auto &entry) { return entry.value().expiry.hasExpired(); });
}

// POST /token (RFC 6749, section 4.1.3): a code, with the verifier that its
// challenge was made from, for an access token.
QHttpServerResponse AuthorizationServer::token(const QHttpServerRequest &request)
{
    dropExpired();
    if (request.body().size() > maximumTokenRequestSize
        || !request.value("Content-Type").startsWith("application/x-www-form-urlencoded")) {
        return tokenError(u"invalid_request"_s);
    }
    const FormItems form = parseForm(request.body());
    const QString grantType = formValue(form, u"grant_type");
    const QString code = formValue(form, u"code");
    const QString redirectUri = formValue(form, u"redirect_uri");
    const QString clientId = formValue(form, u"client_id");
    const QString verifier = formValue(form, u"code_verifier");
    if (grantType.isEmpty() || code.isEmpty() || redirectUri.isEmpty() || clientId.isEmpty()
        || verifier.isEmpty()) {
        return tokenError(u"invalid_request"_s);
    }
    if (grantType != "authorization_code"_L1)
        return tokenError(u"unsupported_grant_type"_s);
    if (!CodeGrants::isValidVerifier(verifier))
        return tokenError(u"invalid_request"_s);
    if (!m_clients.contains(clientId)) {
        Q_EMIT event(u"token refused: unknown client"_s);
        return tokenError(u"invalid_client"_s);
    }

    const CodeGrants::Redemption redemption
            = m_codes.redeem(code.toLatin1(), clientId, redirectUri, verifier);
    for (const QString &revoked : redemption.tokensToRevoke)
        m_tokens.remove(revoked.toLatin1());
    if (!redemption.tokensToRevoke.isEmpty())
        Q_EMIT event(u"code used again for %1: its tokens are revoked"_s.arg(clientId));
    if (redemption.userName.isEmpty()) {
        Q_EMIT event(u"token refused for %1: code not valid"_s.arg(clientId));
        return tokenError(u"invalid_grant"_s);
    }
    const QString accessToken = issueToken(redemption.userName);
    m_codes.recordToken(code.toLatin1(), accessToken);
    Q_EMIT event(u"token issued to %1 for %2"_s.arg(clientId, redemption.userName));
    return jsonAnswer({ { u"access_token"_s, accessToken },
                        { u"token_type"_s, u"Bearer"_s },
                        { u"expires_in"_s, m_tokenLifetime } },
                      QHttpServerResponse::StatusCode::Ok);
}

} // namespace Hv::Local
