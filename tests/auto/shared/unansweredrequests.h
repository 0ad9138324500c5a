// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HVTEST_UNANSWEREDREQUESTS_H
#define HVTEST_UNANSWEREDREQUESTS_H

#include <HVAuthentication/authenticationstate.h>

#include "authenticationstate_p.h"

#include <QtNetwork/qnetworkreply.h>

#include <algorithm>

namespace HvTest {

// Requests that the state has sent and that are not answered yet. The
// manager creates the reply inside get(), so this sees a request the moment
// it is sent, long before a service in the same thread could.
inline int unansweredRequests()
{
    const auto replies = Hv::AuthenticationState::get()
                                 ->d_func()
                                 ->networkAccessManager.findChildren<QNetworkReply *>();
    return int(std::count_if(replies.cbegin(), replies.cend(),
                             [](const QNetworkReply *reply) { return !reply->isFinished(); }));
}

} // namespace HvTest

#endif // HVTEST_UNANSWEREDREQUESTS_H
