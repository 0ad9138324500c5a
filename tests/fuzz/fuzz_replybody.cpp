// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Feeds arbitrary answer bodies to the profile and analytics id mapping and
// checks that every value is either what the body holds or empty.

#include "authenticationstate.h"
#include "authenticationstate_p.h"
#include "fuzzcheck.h"

#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>

#include <cstdint>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;
using HvTest::require;

namespace {

// Hands each input to the state's two apply functions, first as a profile and then as an analytics
// id answer, and compares the results with its own reading of the same JSON. The state object and
// the signal counters outlive an input, so the counters are reset before each apply call and the
// old analytics id is part of the check.
QString stringOrEmpty(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

int userInfoSignals = 0;
int analyticsIdSignals = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    HvTest::createApplication(argc, argv);
    AuthenticationState *state = AuthenticationState::get();
    // Sender and receiver share this thread, so the lambdas run during the emit and the counts are
    // final when an apply call returns.
    QObject::connect(state, &AuthenticationState::userInfoChanged, state,
                     [] { ++userInfoSignals; });
    QObject::connect(state, &AuthenticationState::analyticsIdChanged, state,
                     [] { ++analyticsIdSignals; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    AuthenticationState *state = AuthenticationState::get();
    Hv::AuthenticationStatePrivate *d = state->d_func();
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    // A malformed body or a top-level array gives an empty object, so the expected values below
    // become empty strings, false and an empty map.
    const QJsonObject object = QJsonDocument::fromJson(body).object();

    userInfoSignals = 0;
    d->applyUserProfile(body);
    // The signal is expected even when the profile stays the same, unlike analyticsIdChanged
    // below.
    require(userInfoSignals == 1, "one userInfoChanged per profile answer");
    for (const auto &[key, value] : { std::pair{ "userId"_L1, state->userId() },
                                      { "userName"_L1, state->userName() },
                                      { "emailId"_L1, state->emailId() },
                                      { "firstName"_L1, state->firstName() },
                                      { "lastName"_L1, state->lastName() },
                                      { "countryCode"_L1, state->countryCode() },
                                      { "language"_L1, state->language() },
                                      { "eidmGuid"_L1, state->eidmGuid() } }) {
        // Other JSON types are not converted: {"userId": 7} must give an empty userId.
        require(value == stringOrEmpty(object, key), "a string field is the JSON string or empty");
    }
    // toBool falls back to false for non-booleans, so 1 and "true" both count as false.
    require(state->emailVerified() == object.value("emailVerified"_L1).toBool(false),
            "emailVerified is true only for the JSON literal true");
    const QJsonValue images = object.value("profileImages"_L1);
    require(state->profileImages()
                    == (images.isObject() ? images.toObject().toVariantMap() : QVariantMap()),
            "profileImages is the JSON object or empty");

    // The id left by the previous input decides the expected count: "a" after "a" needs no signal,
    // while {} after "a" clears the id and needs one.
    const QString before = state->analyticsId();
    analyticsIdSignals = 0;
    d->applyAnalyticsId(body);
    const QString expected = stringOrEmpty(object, "analyticsId"_L1);
    require(state->analyticsId() == expected, "analyticsId is the JSON string or empty");
    require(analyticsIdSignals == (expected == before ? 0 : 1),
            "analyticsIdChanged only on a change");
    require(state->accessToken().isEmpty()
                    && state->accessTokenType() == Hv::Authentication::InvalidTokenType,
            "answers never touch the token");
    return 0;
}
