// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The authorization server's endpoints for clients, rather than people:
// POST /token for the code grant, the refresh grant (RFC 6749, sections
// 4.1.3 and 6) and the device grant (RFC 8628, section 3.4), POST
// /device_authorization (RFC 8628, section 3.1), POST /revoke (RFC 7009)
// and the metadata document (RFC 8414).

#include "authorizationserver.h"
#include "formdata.h"

#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtHttpServer/qhttpserverrequest.h>
#include <QtHttpServer/qhttpserverresponse.h>
#include <QtNetwork/qhttpheaders.h>

using namespace Qt::StringLiterals;

namespace Hv::Local {

namespace {

constexpr qsizetype maximumTokenRequestSize = 8 * 1024;
constexpr auto offlineAccess = "offline_access"_L1;
constexpr auto openId = "openid"_L1;
constexpr auto deviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code"_L1;

// The token endpoint's answers are never cached (RFC 6749, section 5.1).
QHttpServerResponse jsonAnswer(const QJsonObject &object,
                               QHttpServerResponse::StatusCode status
                               = QHttpServerResponse::StatusCode::Ok)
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

// A form within the size limit, or nothing: what the token and revocation
// endpoints take (RFC 6749, section 4.1.3; RFC 7009, section 2.1).
std::optional<FormItems> clientForm(const QHttpServerRequest &request)
{
    if (request.body().size() > maximumTokenRequestSize
        || !request.value("Content-Type").startsWith("application/x-www-form-urlencoded")) {
        return std::nullopt;
    }
    return parseForm(request.body());
}

QStringList scopeItems(const QString &scope)
{
    return scope.split(u' ', Qt::SkipEmptyParts);
}

} // namespace

// Where the tokens cannot be kept: the client may send the same request
// again later (RFC 9110, section 15.6.4).
QHttpServerResponse AuthorizationServer::unsavedAnswer()
{
    QHttpServerResponse response = jsonAnswer({ { u"error"_s, u"temporarily_unavailable"_s } },
                                              QHttpServerResponse::StatusCode::ServiceUnavailable);
    QHttpHeaders headers = response.headers();
    headers.append(QHttpHeaders::WellKnownHeader::RetryAfter, "5");
    response.setHeaders(std::move(headers));
    return response;
}

// POST /token: a code with the verifier that its challenge was made from,
// or a refresh token, for an access token.
QHttpServerResponse AuthorizationServer::token(const QHttpServerRequest &request)
{
    dropExpired();
    const std::optional<FormItems> form = clientForm(request);
    if (!form)
        return tokenError(u"invalid_request"_s);
    const QString grantType = formValue(*form, u"grant_type");
    if (grantType.isEmpty())
        return tokenError(u"invalid_request"_s);
    if (grantType == "authorization_code"_L1)
        return exchangeCode(*form);
    if (grantType == "refresh_token"_L1)
        return refresh(*form);
    if (grantType == deviceCodeGrant)
        return exchangeDeviceCode(*form);
    return tokenError(u"unsupported_grant_type"_s);
}

// RFC 6749, section 4.1.3; RFC 7636, section 4.6.
QHttpServerResponse AuthorizationServer::exchangeCode(const FormItems &form)
{
    const QString code = formValue(form, u"code");
    const QString redirectUri = formValue(form, u"redirect_uri");
    const QString clientId = formValue(form, u"client_id");
    const QString verifier = formValue(form, u"code_verifier");
    if (code.isEmpty() || redirectUri.isEmpty() || clientId.isEmpty() || verifier.isEmpty()
        || !CodeGrants::isValidVerifier(verifier)) {
        return tokenError(u"invalid_request"_s);
    }
    if (!m_clients.contains(clientId)) {
        Q_EMIT event(u"token refused: unknown client"_s);
        return tokenError(u"invalid_client"_s);
    }

    const CodeGrants::Redemption redemption
            = m_codes.redeem(code.toLatin1(), clientId, redirectUri, verifier);
    revokeAccessTokens(redemption.tokensToRevoke);
    // The refresh token it gave ends with the access tokens of its sign-in.
    for (const QByteArray &revoked : redemption.tokensToRevoke) {
        QByteArrayList accessTokens;
        m_refreshTokens.revoke(revoked, clientId, &accessTokens);
        revokeAccessTokens(accessTokens);
    }
    if (!redemption.tokensToRevoke.isEmpty()) {
        markTokensChanged();
        Q_EMIT event(u"code used again for %1: its tokens are revoked"_s.arg(clientId));
    }
    if (redemption.userName.isEmpty()) {
        Q_EMIT event(u"token refused for %1: code not valid"_s.arg(clientId));
        return tokenError(u"invalid_grant"_s);
    }
    return jsonAnswer(grantTokens(redemption.userName, clientId, redemption.scope, code.toLatin1(),
                                  redemption.nonce, redemption.authTime));
}

QJsonObject AuthorizationServer::grantTokens(const QString &userName, const QString &clientId,
                                             const QString &scope, const QByteArray &code,
                                             const QString &nonce, qint64 authTime)
{
    const QString accessToken = issueToken(userName, clientId);
    if (!code.isEmpty())
        m_codes.recordToken(code, tokenDigest(accessToken));
    QJsonObject answer{ { u"access_token"_s, accessToken },
                        { u"token_type"_s, u"Bearer"_s },
                        { u"expires_in"_s, m_tokenLifetime } };
    // A refresh token only where the person granted offline access and the
    // client may have it (RFC 6749, section 6; OpenID Connect's scope name).
    const QStringList items = scopeItems(scope);
    if (items.contains(openId))
        answer.insert(u"id_token"_s, idTokenFor(userName, clientId, nonce, authTime));
    if (items.contains(offlineAccess) && m_clients.value(clientId).offlineAccess) {
        const QString refreshToken
                = m_refreshTokens.start(userName, clientId, items, tokenDigest(accessToken));
        if (!code.isEmpty())
            m_codes.recordToken(code, tokenDigest(refreshToken));
        answer.insert(u"refresh_token"_s, refreshToken);
        Q_EMIT event(u"token and refresh token issued to %1 for %2"_s.arg(clientId, userName));
    } else {
        Q_EMIT event(u"token issued to %1 for %2"_s.arg(clientId, userName));
    }
    markTokensChanged();
    return answer;
}

// POST /device_authorization (RFC 8628, section 3.1): a device code for the
// device, and a user code for the person.
QHttpServerResponse AuthorizationServer::deviceAuthorization(const QHttpServerRequest &request)
{
    const std::optional<FormItems> form = clientForm(request);
    if (!form)
        return tokenError(u"invalid_request"_s);
    const QString clientId = formValue(*form, u"client_id");
    if (clientId.isEmpty())
        return tokenError(u"invalid_request"_s);
    if (!m_clients.contains(clientId)) {
        Q_EMIT event(u"device authorization refused: unknown client"_s);
        return tokenError(u"invalid_client"_s);
    }
    const std::optional<DeviceGrants::Issued> maybeIssued
            = m_devices.issue(clientId, formValue(*form, u"scope"));
    if (!maybeIssued) {
        Q_EMIT event(
                u"device authorization refused: too many codes waiting for %1"_s.arg(clientId));
        return jsonAnswer({ { u"error"_s, u"slow_down"_s } },
                          QHttpServerResponse::StatusCode::TooManyRequests);
    }
    const DeviceGrants::Issued &issued = *maybeIssued;
    QJsonObject answer{
        { u"device_code"_s, QString::fromLatin1(issued.deviceCode) },
        { u"user_code"_s, issued.userCode },
        { u"verification_uri"_s, verificationUrl().toString() },
        { u"expires_in"_s, qint64(m_devices.lifetime().count()) },
        { u"interval"_s, qint64(m_devices.interval().count()) },
    };
    if (m_completeVerificationUri) {
        QUrl complete = verificationUrl();
        complete.setQuery(u"user_code="_s + issued.userCode);
        answer.insert(u"verification_uri_complete"_s, complete.toString());
    }
    Q_EMIT event(u"device code issued to %1"_s.arg(clientId));
    return jsonAnswer(answer);
}

// RFC 8628, sections 3.4 and 3.5.
QHttpServerResponse AuthorizationServer::exchangeDeviceCode(const FormItems &form)
{
    const QByteArray deviceCode = formValue(form, u"device_code").toLatin1();
    const QString clientId = formValue(form, u"client_id");
    if (deviceCode.isEmpty() || clientId.isEmpty())
        return tokenError(u"invalid_request"_s);
    if (!m_clients.contains(clientId))
        return tokenError(u"invalid_client"_s);
    const DeviceGrants::PollAnswer answer = m_devices.poll(deviceCode, clientId);
    switch (answer.poll) {
    case DeviceGrants::Poll::Pending: return tokenError(u"authorization_pending"_s);
    case DeviceGrants::Poll::SlowDown:
        Q_EMIT event(u"device polled too fast: slow_down for %1"_s.arg(clientId));
        return tokenError(u"slow_down"_s);
    case DeviceGrants::Poll::Denied:
        Q_EMIT event(u"device sign-in denied for %1"_s.arg(clientId));
        return tokenError(u"access_denied"_s);
    case DeviceGrants::Poll::Expired:
        Q_EMIT event(u"device code expired for %1"_s.arg(clientId));
        return tokenError(u"expired_token"_s);
    case DeviceGrants::Poll::Invalid:
        Q_EMIT event(u"device token refused for %1: device code not valid"_s.arg(clientId));
        return tokenError(u"invalid_grant"_s);
    case DeviceGrants::Poll::Approved: break;
    }
    return jsonAnswer(grantTokens(answer.userName, clientId, answer.scope));
}

// RFC 6749, section 6: the refresh token, rotated (RFC 9700, section
// 4.14.2), for a new access token, with the scope granted or a narrower one.
QHttpServerResponse AuthorizationServer::refresh(const FormItems &form)
{
    const QString refreshToken = formValue(form, u"refresh_token");
    const QString clientId = formValue(form, u"client_id");
    if (refreshToken.isEmpty() || clientId.isEmpty())
        return tokenError(u"invalid_request"_s);
    if (!m_clients.contains(clientId)) {
        Q_EMIT event(u"refresh refused: unknown client"_s);
        return tokenError(u"invalid_client"_s);
    }
    const QString asked = formValue(form, u"scope");
    const RefreshTokens::Grant grant = m_refreshTokens.rotate(
            tokenDigest(refreshToken), clientId,
            asked.isNull() ? std::nullopt : std::optional(scopeItems(asked)));
    revokeAccessTokens(grant.revokedAccessTokens);
    if (grant.scopeTooWide)
        return tokenError(u"invalid_scope"_s);
    if (grant.userName.isEmpty()) {
        if (grant.family >= 0)
            markTokensChanged();
        Q_EMIT event(
                grant.family >= 0
                        ? u"refresh token used again for %1: its sign-in is revoked"_s.arg(clientId)
                        : u"refresh refused for %1: refresh token not valid"_s.arg(clientId));
        return tokenError(u"invalid_grant"_s);
    }
    const QString accessToken = issueToken(grant.userName, clientId);
    m_refreshTokens.recordAccessToken(grant.family, tokenDigest(accessToken));
    markTokensChanged();
    Q_EMIT event(u"token refreshed for %1 for %2, refresh token rotated"_s.arg(clientId,
                                                                               grant.userName));
    QJsonObject answer{ { u"access_token"_s, accessToken },
                        { u"token_type"_s, u"Bearer"_s },
                        { u"expires_in"_s, m_tokenLifetime },
                        { u"refresh_token"_s, grant.refreshToken },
                        { u"scope"_s, grant.scope.join(u' ') } };
    // OpenID Connect Core 1.0, section 12.2: the same person's, without a
    // nonce.
    if (grant.scope.contains(openId))
        answer.insert(u"id_token"_s, idTokenFor(grant.userName, clientId, QString(), 0));
    return jsonAnswer(answer);
}

// POST /revoke (RFC 7009, section 2.1). A refresh token ends its whole
// sign-in: the refresh token and every access token issued with it. An
// access token ends alone. A token that is unknown, or revoked already, gets
// 200 like one revoked now (section 2.2); another client's is refused.
QHttpServerResponse AuthorizationServer::revoke(const QHttpServerRequest &request)
{
    dropExpired();
    const std::optional<FormItems> form = clientForm(request);
    if (!form)
        return tokenError(u"invalid_request"_s);
    const QString token = formValue(*form, u"token");
    const QString clientId = formValue(*form, u"client_id");
    if (token.isEmpty() || clientId.isEmpty())
        return tokenError(u"invalid_request"_s);
    if (!m_clients.contains(clientId)) {
        Q_EMIT event(u"revocation refused: unknown client"_s);
        return tokenError(u"invalid_client"_s);
    }
    // token_type_hint only says where to look first (section 2.1); both are
    // looked at in any case.
    const QByteArray digest = tokenDigest(token);
    QByteArrayList revokedAccessTokens;
    switch (m_refreshTokens.revoke(digest, clientId, &revokedAccessTokens)) {
    case RefreshTokens::Ownership::Revoked:
        revokeAccessTokens(revokedAccessTokens);
        markTokensChanged();
        Q_EMIT event(u"refresh token revoked for %1, with %2 access tokens"_s.arg(clientId).arg(
                revokedAccessTokens.size()));
        return jsonAnswer({});
    case RefreshTokens::Ownership::OtherClient:
        Q_EMIT event(u"revocation refused for %1: another client's token"_s.arg(clientId));
        return tokenError(u"invalid_grant"_s);
    case RefreshTokens::Ownership::Unknown: break;
    }
    const auto accessToken = m_tokens.constFind(digest);
    if (accessToken != m_tokens.cend()) {
        if (accessToken->clientId != clientId) {
            Q_EMIT event(u"revocation refused for %1: another client's token"_s.arg(clientId));
            return tokenError(u"invalid_grant"_s);
        }
        m_tokens.erase(accessToken);
        markTokensChanged();
        Q_EMIT event(u"access token revoked for %1"_s.arg(clientId));
        return jsonAnswer({});
    }
    Q_EMIT event(u"revocation for %1: token unknown"_s.arg(clientId));
    return jsonAnswer({});
}

void AuthorizationServer::revokeAccessTokens(const QByteArrayList &digests)
{
    for (const QByteArray &digest : digests)
        m_tokens.remove(digest);
}

// GET /.well-known/oauth-authorization-server (RFC 8414, section 3).
QHttpServerResponse AuthorizationServer::metadata() const
{
    const QString issuer = issuerUrl().toString();
    const QJsonObject document{
        { u"issuer"_s, issuer },
        { u"authorization_endpoint"_s, QString(issuer + "/authorize"_L1) },
        { u"token_endpoint"_s, QString(issuer + "/token"_L1) },
        { u"revocation_endpoint"_s, QString(issuer + "/revoke"_L1) },
        { u"device_authorization_endpoint"_s, QString(issuer + "/device_authorization"_L1) },
        { u"response_types_supported"_s, QJsonArray{ u"code"_s, u"token"_s } },
        { u"grant_types_supported"_s,
          QJsonArray{ u"authorization_code"_s, u"implicit"_s, u"refresh_token"_s,
                      deviceCodeGrant } },
        { u"code_challenge_methods_supported"_s, QJsonArray{ u"S256"_s } },
        { u"token_endpoint_auth_methods_supported"_s, QJsonArray{ u"none"_s } },
        { u"revocation_endpoint_auth_methods_supported"_s, QJsonArray{ u"none"_s } },
        { u"scopes_supported"_s, QJsonArray{ openId, u"profile"_s, u"email"_s, offlineAccess } },
        { u"authorization_response_iss_parameter_supported"_s, true },
        // OpenID Connect Discovery 1.0, section 3.
        { u"jwks_uri"_s, QString(issuer + "/jwks"_L1) },
        { u"userinfo_endpoint"_s, QString(issuer + "/userinfo"_L1) },
        { u"subject_types_supported"_s, QJsonArray{ u"public"_s } },
        { u"id_token_signing_alg_values_supported"_s,
          QJsonArray::fromStringList(SigningKeys::algorithms) },
    };
    return QHttpServerResponse("application/json",
                               QJsonDocument(document).toJson(QJsonDocument::Compact));
}

} // namespace Hv::Local
