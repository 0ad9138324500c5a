// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include <HVAuthentication/authenticationstate.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qurl.h>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Hv::AuthenticationState *state = Hv::AuthenticationState::get();
    // A MAC token: no request goes out, so this runs without a network.
    state->parseAccessToken(
            QUrl(QStringLiteral("https://app.example/cb#access_token=abc&token_type=MAC")));
    const bool ok = state->accessToken() == QLatin1StringView("abc")
            && state->accessTokenType() == Hv::Authentication::InvalidTokenType
            && state->metaObject()->indexOfProperty("analyticsId") >= 0;
    std::printf("consumer: %s\n", ok ? "ok" : "unexpected state");
    return ok ? 0 : 1;
}
