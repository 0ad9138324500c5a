// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The local identity provider's refresh cost as refresh tokens accumulate:
// the median time of one refresh (a rotation) once 1,000 and once 40,000
// refreshes have been made, ten to a sign-in, with the spent tokens kept
// for their 30 days. A cost that grew with the tokens ever issued would
// show as the second figure being many times the first.

#include "formdata.h"
#include "refreshtokens.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;
using Hv::Local::RefreshTokens;

namespace {

constexpr int refreshesPerSignIn = 10;
constexpr int measured = 1000;

// Refreshes until made reaches target; returns each one's time in µs.
std::vector<double> refreshUntil(RefreshTokens &tokens, int &made, int target)
{
    std::vector<double> times;
    QString current;
    QElapsedTimer timer;
    while (made < target) {
        if (made % refreshesPerSignIn == 0)
            current = tokens.start(u"ada"_s, u"app"_s, { u"offline_access"_s },
                                   Hv::Local::tokenDigest(u"access"));
        timer.start();
        const RefreshTokens::Grant grant
                = tokens.rotate(Hv::Local::tokenDigest(current), u"app"_s, std::nullopt);
        times.push_back(double(timer.nsecsElapsed()) / 1000);
        if (grant.refreshToken.isEmpty()) {
            std::fprintf(stderr, "bench_refreshtokens: a refresh was refused\n");
            std::exit(1);
        }
        current = grant.refreshToken;
        ++made;
    }
    return times;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    RefreshTokens tokens;
    int made = 0;
    const double early = median(refreshUntil(tokens, made, measured));
    refreshUntil(tokens, made, 40000 - measured);
    const double late = median(refreshUntil(tokens, made, 40000));
    std::printf("figure 7: one refresh in the local provider, median: %.1f us after 1,000 "
                "refreshes, %.1f us after 40,000\n",
                early, late);
    return 0;
}
