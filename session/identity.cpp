// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Who is signed in, as OpenID Connect says: the ID token of a token answer
// checked before anything of the answer is taken, and what UserInfo adds.

#include "session_p.h"
#include "sessionlogging_p.h"
#include "sessionwords_p.h"
#include "userinfo_p.h"

using namespace Qt::StringLiterals;

namespace Hv {

using namespace SessionWords;

// Decides whether a token answer's ID token is read, gathers what it must say, and turns the key
// set's verdict into a person or a refusal. checkIdentity has three results: a Person with claims,
// an empty Person where there was nothing to check, or nullopt with the reason for refusing.
// updateFromUserInfo adds to the stored person, so it asks for nothing until one is set. It stores
// its result through setPerson, which signals real changes only.
bool SessionPrivate::readsIdTokens() const
{
    return IdToken::isSupported() && asksFor("openid"_L1);
}

// maxAge and previous stay unset here, so their checks are skipped unless the caller fills them
// in. An empty nonce skips the nonce check too.
IdToken::Expectations SessionPrivate::idTokenExpectations(const QString &nonce) const
{
    IdToken::Expectations expected;
    expected.issuer = discovered.issuer;
    expected.clientId = clientId;
    expected.algorithms = discovered.idTokenSigningAlgorithms;
    expected.nonce = nonce;
    expected.now = QDateTime::currentDateTimeUtc();
    return expected;
}

// done may run before this returns, as on the early exits, or later, once keys have been fetched.
void SessionPrivate::checkIdentity(
        const TokenAnswer &tokens, const IdToken::Expectations &expected, bool required,
        std::function<void(const std::optional<Person> &, const IdentityRefusal &)> done)
{
    Q_Q(Session);
    if (!readsIdTokens())
        return done(Person(), {});
    // Endpoints given by hand name no key set: the token cannot be checked,
    // and is not read.
    if (discoveredFor != issuer || discovered.jwks.isEmpty()) {
        if (!tokens.idToken.isEmpty())
            qCWarning(HV_SESSION,
                      "The identity provider names no key set (jwks_uri): its ID "
                      "token is not read");
        return done(Person(), {});
    }
    // Keys from such an address would prove nothing about the signer. This refuses even where the
    // answer has no ID token and none is required.
    if (!ProviderRequests::isAllowedEndpoint(discovered.jwks))
        return done(std::nullopt,
                    { insecureEndpoint({ discovered.jwks }),
                      u"the issuer's key set is not at a secure address"_s });
    if (tokens.idToken.isEmpty()) {
        if (required)
            return done(std::nullopt, { notVerified(), u"it is missing from the token answer"_s });
        return done(Person(), {});
    }
    // An UnknownKey that arrives here is final: KeySet has already fetched the set again, or may
    // not do so yet.
    keySet.check(discovered.jwks, tokens.idToken, expected, q, [done](const IdToken::Check &check) {
        switch (check.outcome) {
        case IdToken::Check::Outcome::Valid: {
            Person person;
            person.idTokenClaims = check.claims;
            return done(person, {});
        }
        case IdToken::Check::Outcome::KeysUnavailable:
            return done(std::nullopt,
                        { unreachable(), u"the issuer's key set cannot be read"_s, true });
        case IdToken::Check::Outcome::UnknownKey:
        case IdToken::Check::Outcome::Refused:
            return done(std::nullopt, { notVerified(), check.reason });
        }
    });
}

// then runs whether or not UserInfo answered, so a failure there does not hold up the caller.
void SessionPrivate::updateFromUserInfo(std::function<void()> then)
{
    Q_Q(Session);
    const QUrl endpoint = discovered.userInfo;
    if (person.isEmpty() || endpoint.isEmpty() || !ProviderRequests::isAllowedEndpoint(endpoint))
        return then();
    // An answer to a question asked in generation 4 is dropped if the session is in generation 5
    // by then.
    const quint64 askedGeneration = generation;
    UserInfo::fetch(&requests, endpoint, accessToken, person.subject(), q,
                    [this, askedGeneration, then](const std::optional<QJsonObject> &claims) {
                        if (claims && askedGeneration == generation) {
                            // Changed as a copy: setPerson compares with the stored person, and
                            // would see no difference if that one were edited in place.
                            Person updated = person;
                            updated.userInfoClaims = *claims;
                            setPerson(updated);
                        }
                        then();
                    });
}

void SessionPrivate::setPerson(const Person &value)
{
    Q_Q(Session);
    if (person == value)
        return;
    // Stored before the signal, so that slots read the new person.
    person = value;
    Q_EMIT q->personChanged();
}

} // namespace Hv
