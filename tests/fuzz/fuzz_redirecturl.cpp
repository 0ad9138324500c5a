// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Feeds arbitrary sign-in redirect URLs to parseAccessToken and checks what
// the state holds afterwards.

#include "authenticationstate.h"
#include "authenticationstate_p.h"
#include "fuzzcheck.h"

#include <QtCore/qurlquery.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qnetworkreply.h>
#include <QtNetwork/qtcpserver.h>

#include <cstdint>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;
using HvTest::require;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    HvTest::createApplication(argc, argv);
    // Requests go to a port where nothing listens, and fail at once, quietly.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        closedPort = probe.serverPort();
    }
    QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, closedPort));
    QLoggingCategory::setFilterRules(u"hv.auth.warning=false"_s);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    AuthenticationState *state = AuthenticationState::get();
    const QUrl url(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));

    state->parseAccessToken(url);

    const QUrlQuery fragment(url.fragment(QUrl::PrettyDecoded));
    const bool bearer = fragment.queryItemValue(u"token_type"_s, QUrl::FullyDecoded) == "Bearer"_L1;
    const int type = state->accessTokenType();
    require(type == Hv::Authentication::InvalidTokenType
                    || type == Hv::Authentication::BearerTokenType,
            "accessTokenType is 0 or 1");
    require((type == Hv::Authentication::BearerTokenType) == bearer,
            "the type is bearer exactly when token_type reads \"Bearer\"");
    require(state->accessToken() == fragment.queryItemValue(u"access_token"_s, QUrl::FullyDecoded),
            "the token is the first access_token item, fully decoded");
    if (!bearer || state->accessToken().isEmpty()) {
        require(state->userId().isEmpty() && state->emailId().isEmpty() && !state->emailVerified()
                        && state->profileImages().isEmpty() && state->analyticsId().isEmpty(),
                "without a bearer token the profile and the analytics id are empty");
    }

    // Let the failed requests finish and their replies go.
    QNetworkAccessManager &manager = state->d_func()->networkAccessManager;
    while (!manager.findChildren<QNetworkReply *>().isEmpty()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return 0;
}
