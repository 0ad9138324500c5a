// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The authorization server as an OpenID provider (OpenID Connect Core 1.0):
// the ID tokens it signs, GET or POST /userinfo (section 5.3), the key set
// at /jwks (RFC 7517, section 5), and the sample users' pictures that the
// picture claims name.

#include "authorizationserver.h"
#include "identityprovider.h"

#include <QtCore/qdatetime.h>
#include <QtCore/qjsondocument.h>
#include <QtHttpServer/qhttpserverrequest.h>
#include <QtHttpServer/qhttpserverresponse.h>
#include <QtNetwork/qhttpheaders.h>

using namespace Qt::StringLiterals;

namespace Hv::Local {

namespace {

// How long a client may keep the key set: a rotated key is published at
// once, and found by a client that meets its kid.
constexpr auto keySetCacheControl = "max-age=300";

// The error code goes between the quotes as it is, so it has to be free of quotes and backslashes.
// An empty one gives the bare challenge, for a request that brought no bearer token;
// "invalid_token" gives Bearer error="invalid_token".
QHttpServerResponse bearerError(const QByteArray &error)
{
    QHttpServerResponse response(QHttpServerResponse::StatusCode::Unauthorized);
    QHttpHeaders headers;
    headers.append(QHttpHeaders::WellKnownHeader::WWWAuthenticate,
                   error.isEmpty() ? "Bearer"_ba : "Bearer error=\"" + error + '"');
    response.setHeaders(std::move(headers));
    return response;
}

} // namespace

// Both idTokenFor and userInfo take their claims from here, so the two tell a client the same
// about a user. A profile field that is missing comes out as an empty string or false; the picture
// is the one claim left out.
QJsonObject AuthorizationServer::claimsOf(const User &user) const
{
    const QJsonObject profile = user.profile;
    const QString given = profile.value("firstName"_L1).toString();
    const QString family = profile.value("lastName"_L1).toString();
    // Trimming covers a user with one name: an empty first name and "Doe" would otherwise give "
    // Doe".
    QJsonObject claims{ { u"sub"_s, profile.value("userId"_L1).toString() },
                        { u"name"_s, QString(given + u' ' + family).trimmed() },
                        { u"given_name"_s, given },
                        { u"family_name"_s, family },
                        { u"preferred_username"_s, user.userName },
                        { u"email"_s, profile.value("emailId"_L1).toString() },
                        { u"email_verified"_s, profile.value("emailVerified"_L1).toBool() },
                        { u"locale"_s, profile.value("language"_L1).toString() } };
    const QJsonObject pictures = profile.value("profileImages"_L1).toObject();
    // The small picture stands in where large is missing or no string. A large that is present but
    // empty still counts, and leaves the claim out.
    const QString picture
            = pictures.value("large"_L1).toString(pictures.value("small"_L1).toString());
    // A path such as /images/a.png takes its scheme, host and port from the issuer; a full URL
    // stays as it is.
    if (!picture.isEmpty())
        claims.insert(u"picture"_s, issuerUrl().resolved(QUrl(picture)).toString());
    return claims;
}

// An unknown user gives an empty string instead of a token, so the caller has to check for it.
QString AuthorizationServer::idTokenFor(const QString &userName, const QString &clientId,
                                        const QString &nonce, qint64 authTime) const
{
    const User *user = m_users.find(userName);
    if (!user)
        return QString();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject all = claimsOf(*user);
    // The times are seconds since the epoch: with now at 1000 and a lifetime of 300, exp is 1300.
    QJsonObject claims{ { u"iss"_s, issuerUrl().toString() },
                        { u"sub"_s, all.value("sub"_L1) },
                        { u"aud"_s, clientId },
                        { u"iat"_s, now },
                        { u"exp"_s, now + m_tokenLifetime } };
    // The nonce goes back unchanged for the client to compare with the one it sent; without one
    // the claim is left out.
    if (!nonce.isEmpty())
        claims.insert(u"nonce"_s, nonce);
    // An authTime of 0 or less leaves the claim out.
    if (authTime > 0)
        claims.insert(u"auth_time"_s, authTime);
    if (m_claimsInIdToken) {
        // insert() replaces a claim of the same name. That does no harm to sub, which has the same
        // value in both, but claimsOf must not come to hold iss, aud, iat or exp, or it would
        // overwrite the token's own.
        for (auto it = all.constBegin(); it != all.constEnd(); ++it)
            claims.insert(it.key(), it.value());
    }
    return m_signingKeys.sign(claims);
}

QHttpServerResponse AuthorizationServer::userInfo(const QHttpServerRequest &request)
{
    // RFC 6750, section 2.1: the access token in the Authorization header.
    const QByteArray authorization = request.value("Authorization");
    // A missing header reads as empty and ends here too, with the challenge that names no error.
    if (!authorization.startsWith("Bearer "))
        return bearerError({});
    // "Bearer " is seven bytes long, so "Bearer abc" leaves abc to look up.
    const User *user = userForToken(authorization.mid(7));
    if (!user) {
        Q_EMIT event(u"userinfo refused: token not valid"_s);
        return bearerError("invalid_token");
    }
    Q_EMIT event(u"userinfo answered for %1"_s.arg(user->userName));
    QHttpServerResponse response("application/json",
                                 QJsonDocument(claimsOf(*user)).toJson(QJsonDocument::Compact));
    // setHeaders() replaces the whole set, so this starts from the headers the response has; an
    // empty set would lose its Content-Type.
    QHttpHeaders headers = response.headers();
    headers.append(QHttpHeaders::WellKnownHeader::CacheControl, "no-store");
    response.setHeaders(std::move(headers));
    return response;
}

QHttpServerResponse AuthorizationServer::keySet() const
{
    QHttpServerResponse response(
            "application/json",
            QJsonDocument(m_signingKeys.publicKeySet()).toJson(QJsonDocument::Compact));
    QHttpHeaders headers = response.headers();
    headers.append(QHttpHeaders::WellKnownHeader::CacheControl, keySetCacheControl);
    response.setHeaders(std::move(headers));
    return response;
}

QHttpServerResponse AuthorizationServer::picture(const QHttpServerRequest &request) const
{
    // The path alone picks the picture; a query in the URL has no effect.
    const ScriptedResponse picture = IdentityProvider::picture(request.url().path().toLatin1());
    QHttpServerResponse response(picture.body, QHttpServerResponse::StatusCode(picture.status));
    // Here the set starts empty on purpose of the replacement: the scripted headers take the place
    // of those the constructor made, so Content-Type has to be among them.
    QHttpHeaders headers;
    for (const auto &[name, value] : picture.headers)
        headers.append(name, value);
    response.setHeaders(std::move(headers));
    return response;
}

} // namespace Hv::Local
