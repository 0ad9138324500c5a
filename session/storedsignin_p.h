// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_STOREDSIGNIN_P_H
#define HV_STOREDSIGNIN_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include "person_p.h"

#include <QtCore/qbytearray.h>
#include <QtCore/qdatetime.h>
#include <QtCore/qstring.h>

#include <optional>

namespace Hv {

// A sign-in as the secret store keeps it: a JSON object of the tokens, the
// access token's expiry, and the checked claims of the person, so that the
// next start shows them before any request.
struct StoredSignIn
{
    QString accessToken;
    QString refreshToken;
    QDateTime expiresAt;
    QString idToken;
    Person person;

    QByteArray toJson() const;
    // Empty where data is not an entry of this library's.
    static std::optional<StoredSignIn> fromJson(const QByteArray &data);
};

} // namespace Hv

#endif // HV_STOREDSIGNIN_P_H
