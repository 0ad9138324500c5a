// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_KEYSET_P_H
#define HV_KEYSET_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include "idtoken_p.h"
#include "providerrequest_p.h"

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qurl.h>

#include <functional>
#include <vector>

namespace Hv {

// The issuer's signing keys, read from its jwks_uri (RFC 7517, section 5)
// and kept for as long as the answer's Cache-Control allows. An ID token
// signed with a key the set does not hold has the set fetched once more, for
// a key that has been rotated in, but not more often than once a minute.
class KeySet
{
public:
    explicit KeySet(ProviderRequests *requests) : m_requests(requests) { }

    // How soon the set may be fetched again for an unknown key.
    void setRefetchInterval(std::chrono::milliseconds interval) { m_refetchInterval = interval; }

    // Fetches the set ahead of its first use, where it is not fresh.
    void prefetch(const QUrl &jwksUri, QObject *context);
    // Checks token against the set, fetching it first where it is not
    // fresh, and again where the token's key is unknown; done is called once
    // unless context is gone by then.
    void check(const QUrl &jwksUri, const QString &token, const IdToken::Expectations &expected,
               QObject *context, std::function<void(const IdToken::Check &)> done);
    void clear();

private:
    void fetch(const QUrl &jwksUri, QObject *context);
    void withKeys(const QUrl &jwksUri, bool again, QObject *context, std::function<void()> next);

    ProviderRequests *m_requests;
    std::chrono::milliseconds m_refetchInterval{ std::chrono::minutes(1) };
    QUrl m_uri;
    QJsonArray m_keys;
    QDeadlineTimer m_freshUntil;
    QDeadlineTimer m_mayRefetchAt;
    bool m_fetching = false;
    bool m_fetchFailed = false;
    std::vector<std::function<void()>> m_waiting;
};

} // namespace Hv

#endif // HV_KEYSET_P_H
