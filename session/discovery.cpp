// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "discovery_p.h"

#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>

using namespace Qt::StringLiterals;

namespace Hv {

namespace {

// Finds a provider's endpoints from its issuer address. fetch() asks for the OAuth metadata
// document first and, where that answers without being usable, for the OpenID one. read() judges
// both answers by the same rules and fills in the endpoints. The callback gets the result of the
// last document read, except that an issuer mismatch in the first outweighs a mere lack of
// endpoints in the second.
QString pathWithoutSlash(const QUrl &issuer)
{
    QString path = issuer.path();
    if (path.endsWith(u'/'))
        path.chop(1);
    return path;
}

} // namespace

QUrl Discovery::authorizationServerDocument(const QUrl &issuer)
{
    // RFC 8414, section 3.1: the well-known path goes between the host and
    // the issuer's own path.
    QUrl url = issuer;
    // An issuer path of /tenant/ gives /.well-known/oauth-authorization-server/tenant; a bare "/"
    // adds nothing.
    url.setPath("/.well-known/oauth-authorization-server"_L1 + pathWithoutSlash(issuer));
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

QUrl Discovery::openIdDocument(const QUrl &issuer)
{
    // OpenID Connect Discovery 1.0, section 4.1: appended to the issuer.
    QUrl url = issuer;
    // Here /tenant/ gives /tenant/.well-known/openid-configuration, without a doubled slash.
    url.setPath(pathWithoutSlash(issuer) + "/.well-known/openid-configuration"_L1);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

Discovery::Failure Discovery::read(const ProviderAnswer &answer, const QUrl &issuer,
                                   ProviderEndpoints *endpoints)
{
    // Kept apart from NoEndpoints, because fetch() tries the second document only after an answer.
    if (answer.outcome == ProviderAnswer::Outcome::Unreachable)
        return Failure::Unreachable;
    if (answer.outcome != ProviderAnswer::Outcome::Answered || answer.httpStatus != 200)
        return Failure::NoEndpoints;
    const QJsonObject metadata = QJsonDocument::fromJson(answer.body).object();
    // A body that is not JSON, or not an object, ends up here too, since it parses to an empty
    // object.
    if (metadata.isEmpty())
        return Failure::NoEndpoints;
    // Identical, as a string (RFC 8414, section 3.3), not once normalised.
    if (metadata.value("issuer"_L1).toString() != issuer.toString())
        return Failure::NotTheIssuers;
    auto endpoint = [&metadata](QLatin1StringView name) {
        // A name that is missing gives an empty URL, which is not valid.
        return QUrl(metadata.value(name).toString(), QUrl::StrictMode);
    };
    // Filled in before the last check, so after NoEndpoints the structure may be partly set; rely
    // on it only with None.
    endpoints->issuer = metadata.value("issuer"_L1).toString();
    endpoints->authorization = endpoint("authorization_endpoint"_L1);
    endpoints->token = endpoint("token_endpoint"_L1);
    endpoints->revocation = endpoint("revocation_endpoint"_L1);
    endpoints->deviceAuthorization = endpoint("device_authorization_endpoint"_L1);
    endpoints->jwks = endpoint("jwks_uri"_L1);
    endpoints->userInfo = endpoint("userinfo_endpoint"_L1);
    const QJsonArray algorithms
            = metadata.value("id_token_signing_alg_values_supported"_L1).toArray();
    // Appends, so the caller must pass a fresh structure.
    for (const QJsonValue &algorithm : algorithms)
        endpoints->idTokenSigningAlgorithms.append(algorithm.toString());
    endpoints->issParameterSupported
            = metadata.value("authorization_response_iss_parameter_supported"_L1).toBool();
    // Only these two are required; the other endpoints may stay empty.
    if (!endpoints->authorization.isValid() || endpoints->authorization.isRelative()
        || !endpoints->token.isValid() || endpoints->token.isRelative())
        return Failure::NoEndpoints;
    return Failure::None;
}

void Discovery::fetch(ProviderRequests *requests, const QUrl &issuer, QObject *context,
                      std::function<void(Failure, const ProviderEndpoints &)> done)
{
    // The callback uses requests again for the second document, so it must outlive the first
    // answer.
    requests->send(
            authorizationServerDocument(issuer), std::nullopt, context,
            [requests, issuer, context, done = std::move(done)](const ProviderAnswer &answer) {
                ProviderEndpoints endpoints;
                const Failure first = read(answer, issuer, &endpoints);
                if (first == Failure::None || first == Failure::Unreachable) {
                    done(first, endpoints);
                    return;
                }
                requests->send(openIdDocument(issuer), std::nullopt, context,
                               [issuer, first, done](const ProviderAnswer &second) {
                                   // A new structure, so that nothing the first document filled in
                                   // is mixed with the second's.
                                   ProviderEndpoints endpoints;
                                   Failure failure = read(second, issuer, &endpoints);
                                   // The more telling of the two.
                                   if (failure == Failure::NoEndpoints
                                       && first == Failure::NotTheIssuers)
                                       failure = first;
                                   done(failure, endpoints);
                               });
            });
}

} // namespace Hv
