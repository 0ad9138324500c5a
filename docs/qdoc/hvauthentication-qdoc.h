// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The header that QDoc precompiles. QDoc reads C++ as strict C++20, in which
// libstdc++ gives __int128 no type traits, and Qt's headers, read as QDoc
// reads them, require those traits.
#undef __STRICT_ANSI__
#include <HVAuthentication/authenticationstate.h>
#include <HVAuthenticationSession/session.h>
