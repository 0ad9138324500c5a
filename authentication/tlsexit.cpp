// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Keeps OpenSSL from tearing itself down while the process exits.
//
// OpenSSL frees its global state from an atexit() handler. Qt Network runs
// every HTTP transfer in a worker thread, which ends when its manager is
// destroyed; QThread::wait() returns before that thread has run its
// thread-specific destructors, and one of them is OpenSSL's. When the manager
// goes just before main() returns, as the library's own does with the
// application object, the two clean-ups can overlap and the process aborts
// with a double free. Without the handler, the memory goes back to the system
// with the process, as it would anyway. This takes effect only when it runs
// before anything else initialises OpenSSL, as it does in an application
// that links to the library.

#include <QtCore/qglobal.h>

#include <openssl/crypto.h>

namespace {

void keepOpenSslAtExit()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(keepOpenSslAtExit)
