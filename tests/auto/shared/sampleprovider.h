// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HVTEST_SAMPLEPROVIDER_H
#define HVTEST_SAMPLEPROVIDER_H

#include "authorizationserver.h"
#include "identityprovider.h"
#include "userdirectory.h"

#include <QtCore/qstring.h>

#include <memory>
#include <optional>

namespace HvTest {

// The local identity provider as the examples' tests use it: the sample
// users (identityprovider/sample-users.json), signed in for one registered
// client, and the REST API that answers for the tokens it issues.
struct SampleProvider
{
    // Empty when it serves; otherwise what went wrong.
    QString start(const QString &clientId, const QString &redirectUri)
    {
        QString error;
        std::optional<Hv::Local::UserDirectory> users
                = Hv::Local::UserDirectory::load(QStringLiteral(HV_SAMPLE_USERS), &error);
        if (!users)
            return error;
        authorization = std::make_unique<Hv::Local::AuthorizationServer>(std::move(*users));
        authorization->registerClient(clientId, redirectUri);
        if (!authorization->listen())
            return QStringLiteral("the sign-in page cannot listen");
        service.setAuthorizationServer(authorization.get());
        if (!service.start())
            return QStringLiteral("the REST API cannot listen");
        return QString();
    }

    Hv::Local::IdentityProvider service;
    std::unique_ptr<Hv::Local::AuthorizationServer> authorization;
};

} // namespace HvTest

#endif // HVTEST_SAMPLEPROVIDER_H
