// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The identity API's REST answers: the profile and the analytics id of the
// person whose issued token comes, the sample users' pictures, and the
// answers and faults a test or --fail scripts. Both servers answer with
// these (http1server.cpp, identityprovider_p.h).

#include "authorizationserver.h"
#include "identityprovider.h"

#include <QtCore/qfile.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qregularexpression.h>

using namespace Qt::StringLiterals;

namespace Hv::Local {

ScriptedResponse ScriptedResponse::json(const QByteArray &body, int status)
{
    ScriptedResponse response;
    response.status = status;
    response.headers = { { "Content-Type", "application/json" } };
    response.body = body;
    return response;
}

QByteArrayList RecordedRequest::headerValues(QByteArrayView name) const
{
    QByteArrayList values;
    for (const auto &[headerName, value] : headers) {
        if (headerName.compare(name, Qt::CaseInsensitive) == 0)
            values.append(value);
    }
    return values;
}

void IdentityProvider::setResponse(const QByteArray &path, const ScriptedResponse &response)
{
    m_responses.insert(path, response);
}

void IdentityProvider::setResponse(const QByteArray &path, const QByteArray &token,
                                   const ScriptedResponse &response)
{
    m_tokenResponses.insert({ path, token }, response);
}

void IdentityProvider::clearResponses()
{
    m_responses.clear();
    m_tokenResponses.clear();
}

void IdentityProvider::record(const RecordedRequest &request)
{
    m_requests.append(request);
    Q_EMIT requestReceived(request);
}

ScriptedResponse IdentityProvider::responseFor(const RecordedRequest &request) const
{
    const QByteArray authorization = request.headerValues("Authorization").value(0);
    const QByteArray token
            = authorization.startsWith("Bearer ") ? authorization.mid(7) : QByteArray();
    const auto forToken = m_tokenResponses.constFind({ request.path, token });
    if (forToken != m_tokenResponses.cend())
        return *forToken;
    const auto scripted = m_responses.constFind(request.path);
    auto refusal = [] {
        ScriptedResponse refusal = ScriptedResponse::json(R"({"error":"invalid_token"})", 401);
        refusal.headers.append(std::pair<QByteArray, QByteArray>(
                "WWW-Authenticate", R"(Bearer error="invalid_token")"));
        return refusal;
    };
    if (request.path.startsWith(picturesPath) && scripted == m_responses.cend())
        return picture(request.path);
    if (m_authorization && scripted == m_responses.cend()) {
        const User *user = m_authorization->userForToken(token);
        if (!user)
            return refusal();
        if (request.path == profilePath) {
            return ScriptedResponse::json(
                    QJsonDocument(withPictureUrls(user->profile)).toJson(QJsonDocument::Compact));
        }
        if (request.path == analyticsPath) {
            return ScriptedResponse::json(
                    QJsonDocument(QJsonObject{ { u"analyticsId"_s, user->analyticsId } })
                            .toJson(QJsonDocument::Compact));
        }
    }
    if (!m_acceptedToken.isEmpty() && token != m_acceptedToken)
        return refusal();
    if (scripted != m_responses.cend())
        return *scripted;
    return ScriptedResponse::json(R"({"error":"not found"})", 404);
}

// The users file names pictures relative to the API host, so that they
// follow whatever host the provider serves.
QJsonObject IdentityProvider::withPictureUrls(QJsonObject profile) const
{
    QJsonObject images = profile.value("profileImages"_L1).toObject();
    for (auto it = images.begin(); it != images.end(); ++it) {
        if (it->isString() && QUrl(it->toString()).isRelative())
            *it = m_apiBaseUrl.resolved(QUrl(it->toString())).toString();
    }
    if (profile.contains("profileImages"_L1))
        profile.insert("profileImages"_L1, images);
    return profile;
}

ScriptedResponse IdentityProvider::picture(const QByteArray &path)
{
    // Resource paths never leave the pictures' own directory: ".." and
    // such do not name a resource.
    static const QRegularExpression name(u"^/pictures/[a-z]+/(small|large)\\.png$"_s);
    QFile file(":/hv-identity-service"_L1 + QString::fromLatin1(path));
    if (!name.match(QString::fromLatin1(path)).hasMatch() || !file.open(QIODevice::ReadOnly))
        return ScriptedResponse::json(R"({"error":"not found"})", 404);
    ScriptedResponse response;
    response.headers = { { "Content-Type", "image/png" }, { "Cache-Control", "max-age=86400" } };
    response.body = file.readAll();
    return response;
}

} // namespace Hv::Local
