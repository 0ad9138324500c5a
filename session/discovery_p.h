// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_DISCOVERY_P_H
#define HV_DISCOVERY_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include "providerrequest_p.h"

#include <QtCore/qstringlist.h>
#include <QtCore/qurl.h>

#include <functional>

namespace Hv {

// The endpoints of an identity provider, and what its metadata says of the
// authorization response.
struct ProviderEndpoints
{
    // The issuer exactly as the metadata names it, for the ID token's iss.
    QString issuer;
    QUrl authorization;
    QUrl token;
    QUrl revocation;
    // RFC 8628, section 4.
    QUrl deviceAuthorization;
    // authorization_response_iss_parameter_supported (RFC 9207, section 3).
    bool issParameterSupported = false;
    // An OpenID provider's (OpenID Connect Discovery 1.0, section 3): its
    // signing keys, its UserInfo endpoint, and the algorithms it signs ID
    // tokens with.
    QUrl jwks;
    QUrl userInfo;
    QStringList idTokenSigningAlgorithms;
};

// Reads the issuer's metadata: the authorization server's document (RFC
// 8414), else the OpenID provider's (OpenID Connect Discovery 1.0), as
// RFC 8414, section 5, expects a client to.
class Discovery
{
public:
    enum class Failure {
        None,
        Unreachable,
        // A document answered, but it is another issuer's (RFC 8414,
        // section 3.3; OpenID Connect Discovery, section 4.3).
        NotTheIssuers,
        // No document, or one without usable endpoints.
        NoEndpoints,
    };

    // ISSUER_HOST/.well-known/oauth-authorization-server/ISSUER_PATH.
    static QUrl authorizationServerDocument(const QUrl &issuer);
    // ISSUER/.well-known/openid-configuration.
    static QUrl openIdDocument(const QUrl &issuer);

    // Reads one document; Failure::None where it names this issuer and both
    // the authorization and the token endpoint.
    static Failure read(const ProviderAnswer &answer, const QUrl &issuer,
                        ProviderEndpoints *endpoints);

    static void fetch(ProviderRequests *requests, const QUrl &issuer, QObject *context,
                      std::function<void(Failure, const ProviderEndpoints &)> done);
};

} // namespace Hv

#endif // HV_DISCOVERY_P_H
