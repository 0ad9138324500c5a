// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The Session's refresh (RFC 6749, section 6): in turn with the other
// instances of the application under the refresh lock, with the tokens that
// one of them stored meanwhile where there are some, and tried again while
// the provider cannot be reached.

#include "session_p.h"
#include "sessionlogging_p.h"
#include "sessionwords_p.h"

#include <QtCore/qrandom.h>

using namespace Qt::StringLiterals;

namespace Hv {

using namespace SessionWords;

void SessionPrivate::refresh()
{
    if (refreshToken.isEmpty() || refreshing || quitting)
        return;
    refreshing = true;
    refreshAt = QDateTime();
    if (!remember) {
        refreshWith(refreshToken, false);
        return;
    }
    // In turn with the other instances: under the lock, the stored entry
    // says whether one of them has refreshed already.
    const quint64 refreshGeneration = generation;
    // With refreshAt clear, the timer runs to the expiry: a wait for the lock
    // lasts until then at most.
    timerDue();
    refreshLock.acquire(
            storeKey(),
            [this, refreshGeneration] {
                if (notice == waitingForAnotherInstance())
                    setNotice(QString());
                refreshWhileLocked(refreshGeneration);
            },
            [this] { setNotice(waitingForAnotherInstance()); });
}

void SessionPrivate::refreshWhileLocked(quint64 refreshGeneration)
{
    readNewerStored(refreshToken,
                    [this, refreshGeneration](const std::optional<StoredSignIn> &newer) {
                        // Nothing is spent yet: an application on its way
                        // out leaves the refresh to its next start.
                        if (refreshGeneration != generation || !refreshing || quitting) {
                            refreshEnded();
                            return;
                        }
                        if (newer && adopt(*newer))
                            refreshEnded();
                        else
                            refreshWith(refreshToken, false);
                    });
}

void SessionPrivate::readNewerStored(const QString &than,
                                     std::function<void(const std::optional<StoredSignIn> &)> done)
{
    secretStore.read(
            storeKey(),
            [than, done = std::move(done)](SecretStore::Outcome outcome, const QByteArray &data) {
                std::optional<StoredSignIn> stored = outcome == SecretStore::Outcome::Done
                        ? StoredSignIn::fromJson(data)
                        : std::nullopt;
                if (stored && (stored->refreshToken.isEmpty() || stored->refreshToken == than))
                    stored.reset();
                done(stored);
            });
}

bool SessionPrivate::adopt(const StoredSignIn &stored)
{
    // Another instance has refreshed: its tokens are the current ones, and
    // what it learnt of the person.
    refreshToken = stored.refreshToken;
    if (!stored.person.isEmpty()) {
        idToken = stored.idToken;
        setPerson(stored.person);
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (stored.accessToken.isEmpty() || !stored.expiresAt.isValid()
        || refreshDueFor(stored.expiresAt) <= now)
        return false; // its refresh token is the one to refresh with
    accessToken = stored.accessToken;
    setExpiresAt(stored.expiresAt.toUTC());
    becomeSignedIn();
    return true;
}

void SessionPrivate::refreshWith(const QString &token, bool retried)
{
    Q_Q(Session);
    const quint64 refreshGeneration = generation;
    withEndpoints(
            [this, q, token, retried, refreshGeneration] {
                if (refreshGeneration != generation || quitting)
                    return refreshEnded();
                if (const QString insecure = insecureEndpoint({ tokenEndpoint() });
                    !insecure.isEmpty()) {
                    qCWarning(HV_SESSION, "%ls", qUtf16Printable(insecure));
                    TokenAnswer none;
                    return refreshAnswered(none, token, retried);
                }
                requests.send(
                        tokenEndpoint(), TokenRequest::refresh(token, clientId), q,
                        [this, token, retried, refreshGeneration](const ProviderAnswer &reply) {
                            if (refreshGeneration != generation)
                                return refreshEnded();
                            refreshAnswered(TokenAnswer::read(reply), token, retried);
                        });
            },
            [this, token, retried](const QString &) {
                refreshAnswered(TokenAnswer(), token, retried);
            });
}

void SessionPrivate::refreshAnswered(const TokenAnswer &answer, const QString &sentToken,
                                     bool retried)
{
    switch (answer.outcome) {
    case TokenAnswer::Outcome::Granted: refreshGranted(answer); return;
    case TokenAnswer::Outcome::Refused:
        if (!remember || retried) {
            signOutLocally(signedOutByProvider());
            return;
        }
        // Another instance may have refreshed since the entry was read: its
        // token is the one to use. Otherwise the provider has ended this
        // sign-in, and its entry goes, unless another instance has written
        // a newer one meanwhile.
        readNewerStored(sentToken, [this](const std::optional<StoredSignIn> &newer) {
            if (!newer)
                signOutLocally(signedOutByProvider());
            else if (adopt(*newer))
                refreshEnded();
            else
                refreshWith(refreshToken, true);
        });
        return;
    case TokenAnswer::Outcome::Unreachable:
        refreshEnded();
        if (status == Session::SigningIn) {
            // At start, with an expired token: nothing to show yet.
            setPerson(Person());
            setErrorString(unusable(answer));
            setStatus(Session::Failed);
            return;
        }
        const QDateTime retryAt = QDateTime::currentDateTimeUtc().addMSecs(refreshRetry.count());
        if (!expiresAt.isValid()) {
            setErrorString(unreachable());
        } else if (retryAt < expiresAt) {
            // Tried again while the token lasts; the person stays signed in.
            setNotice(tryingAgain());
            refreshAt = retryAt;
            timer.start(refreshRetry);
        } else {
            // The sign-in ends when the token does.
            setNotice(tryingAgain());
            timerDue();
        }
        return;
    }
}

void SessionPrivate::refreshEnded()
{
    refreshing = false;
    refreshLock.release();
}

void SessionPrivate::refreshGranted(const TokenAnswer &answer)
{
    // A refresh's ID token is held against the sign-in's first one (OpenID
    // Connect Core 1.0, section 12.2); one that fails is another person's,
    // or forged, and ends the sign-in. The lock is held until the new
    // refresh token is stored: the next instance reads it there.
    IdToken::Expectations expected = idTokenExpectations(QString());
    expected.previous = person.idTokenClaims;
    const quint64 refreshGeneration = generation;
    checkIdentity(answer, expected, false,
                  [this, answer, refreshGeneration](const std::optional<Person> &refreshed,
                                                    const IdentityRefusal &refusal) {
                      if (refreshGeneration != generation)
                          return refreshEnded();
                      if (!refreshed && refusal.keysUnavailable) {
                          // The tokens came straight from the token endpoint;
                          // the person stays as last checked.
                          qCWarning(HV_SESSION, "The refresh's ID token was not checked: %ls",
                                    qUtf16Printable(refusal.reason));
                      } else if (!refreshed) {
                          qCWarning(HV_SESSION, "The refresh's ID token was refused: %ls",
                                    qUtf16Printable(refusal.reason));
                          signOutLocally(refusal.words);
                          return;
                      }
                      if (refreshed && !refreshed->isEmpty()) {
                          idToken = answer.idToken;
                          Person updated = *refreshed;
                          updated.userInfoClaims = person.userInfoClaims;
                          setPerson(updated);
                      }
                      takeTokens(answer);
                      updateFromUserInfo([this, refreshGeneration] {
                          if (refreshGeneration != generation)
                              return refreshEnded();
                          store([this] { refreshEnded(); });
                      });
                  });
}

} // namespace Hv
