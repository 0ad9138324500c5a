// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_SESSIONWORDS_P_H
#define HV_SESSIONWORDS_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include "session.h"
#include "tokenrequest_p.h"

// The Session's words for the person, translated in its context, that more
// than one of its files says.
namespace Hv::SessionWords {

inline QString cancelled()
{
    return Session::tr("Sign-in cancelled");
}
inline QString refused()
{
    return Session::tr("The identity provider refused the sign-in");
}
inline QString unreachable()
{
    return Session::tr("The identity provider cannot be reached");
}
inline QString tooLarge()
{
    return Session::tr("The identity provider's answer is too large to be read");
}
inline QString redirected()
{
    return Session::tr("The identity provider sent the sign-in to another address, which is "
                       "not followed");
}
// Why a token request got no usable answer.
inline QString unusable(const TokenAnswer &answer)
{
    switch (answer.delivery) {
    case ProviderAnswer::Outcome::TooLarge: return tooLarge();
    case ProviderAnswer::Outcome::Redirected: return redirected();
    case ProviderAnswer::Outcome::Answered:
    case ProviderAnswer::Outcome::Unreachable: break;
    }
    return unreachable();
}
inline QString tryingAgain()
{
    return Session::tr("The identity provider cannot be reached; trying again");
}
inline QString waitingForAnotherInstance()
{
    return Session::tr("Another instance of this application is renewing your sign-in; waiting "
                       "for it");
}
inline QString storeLocked()
{
    return Session::tr("The system's secret store is locked, so the sign-in kept there could "
                       "not be read. Unlock it and restore, or sign in again.");
}
inline QString noProfile()
{
    return Session::tr("The identity service did not return your profile");
}
inline QString signedOutByProvider()
{
    return Session::tr("You were signed out: the identity provider no longer accepts this "
                       "sign-in. Sign in again.");
}
inline QString signInEndedWords()
{
    return Session::tr("Your sign-in has ended. Sign in again.");
}

inline QString notVerified()
{
    return Session::tr("The identity provider's answer could not be verified");
}

} // namespace Hv::SessionWords

#endif // HV_SESSIONWORDS_P_H
