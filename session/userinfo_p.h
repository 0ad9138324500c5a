// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_USERINFO_P_H
#define HV_USERINFO_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include "providerrequest_p.h"

#include <QtCore/qjsonobject.h>
#include <QtCore/qurl.h>

#include <functional>
#include <optional>

namespace Hv {

// The UserInfo endpoint (OpenID Connect Core 1.0, section 5.3): the claims
// about the person whose access token is sent, taken only where their sub is
// the ID token's (section 5.3.4).
struct UserInfo
{
    // done gets the claims, or nothing where they cannot be had or used.
    static void fetch(ProviderRequests *requests, const QUrl &endpoint, const QString &accessToken,
                      const QString &subject, QObject *context,
                      std::function<void(const std::optional<QJsonObject> &)> done);
};

} // namespace Hv

#endif // HV_USERINFO_P_H
