// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HVTEST_FUZZCHECK_H
#define HVTEST_FUZZCHECK_H

#include <QtCore/qcoreapplication.h>

#include <cstdio>
#include <cstdlib>

namespace HvTest {

// A property every input must keep; a violation is a finding.
inline void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// The application object lives for the whole process: destroying it at
// exit, after Qt's own globals, is not supported.
inline void createApplication(int *argc, char ***argv)
{
    static QCoreApplication *application = new QCoreApplication(*argc, *argv);
    Q_UNUSED(application);
}

} // namespace HvTest

#endif // HVTEST_FUZZCHECK_H
