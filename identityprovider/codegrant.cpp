// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "codegrant.h"

#include <QtCore/qdatetime.h>

#include "formdata.h"

#include <QtCore/qcryptographichash.h>
#include <QtCore/qregularexpression.h>

using namespace Qt::StringLiterals;

namespace Hv::Local {

namespace {

// A redeemed code is remembered this long, so that its replay still takes
// back the tokens it gave.
constexpr auto redeemedRetention = std::chrono::hours(24);

} // namespace

// Keeps authorization codes in a hash in memory, keyed by the code itself. issue() stores what a
// code is bound to, redeem() checks the client's values against that and marks the entry redeemed,
// and recordToken() then attaches the digests of the tokens given for it, so that a later replay
// can hand them back. Both issue() and redeem() drop expired entries first.
QByteArray CodeGrants::issue(const QString &userName, const QString &clientId,
                             const QString &redirectUri, const QString &challenge,
                             const QString &scope, const QString &nonce)
{
    dropExpired();
    const QByteArray code = randomHandle(32);
    m_codes.insert(code,
                   { userName,
                     clientId,
                     redirectUri,
                     challenge,
                     scope,
                     nonce,
                     QDateTime::currentSecsSinceEpoch(),
                     QDeadlineTimer(m_codeLifetime),
                     false,
                     {} });
    return code;
}

CodeGrants::Redemption CodeGrants::redeem(const QByteArray &code, const QString &clientId,
                                          const QString &redirectUri, const QString &verifier)
{
    dropExpired();
    const auto it = m_codes.find(code);
    if (it == m_codes.end())
        return {};
    // Tested before the client, redirect URI and verifier, so a replay hands back the digests even
    // where those differ. The exchange empties the list, so a third attempt gets none.
    if (it->redeemed) {
        // A code that comes back was seen by someone else: what it gave goes too.
        Redemption replay{ QString(), QString(), QString(), 0, std::exchange(it->tokens, {}) };
        return replay;
    }
    // A mismatch leaves the entry as it was: the right client can still redeem the code until it
    // expires.
    if (it->expiry.hasExpired() || it->clientId != clientId || it->redirectUri != redirectUri
        || challengeFor(verifier) != it->challenge) {
        return {};
    }
    it->redeemed = true;
    // With a 60 s code lifetime, a replay an hour later still finds the entry.
    it->expiry.setRemainingTime(redeemedRetention);
    return { it->userName, it->scope, it->nonce, it->authTime, {} };
}

void CodeGrants::recordToken(const QByteArray &code, const QByteArray &tokenDigest)
{
    const auto it = m_codes.find(code);
    if (it != m_codes.end())
        it->tokens.append(tokenDigest);
}

QString CodeGrants::challengeFor(const QString &verifier)
{
    // The digest's 32 bytes make 44 Base64 characters, the last of them padding, so a challenge is
    // 43 long.
    return QString::fromLatin1(
            QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                    .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool CodeGrants::isValidVerifier(const QString &verifier)
{
    static const QRegularExpression form(u"^[A-Za-z0-9\\-._~]{43,128}$"_s);
    return form.match(verifier).hasMatch();
}

void CodeGrants::dropExpired()
{
    m_codes.removeIf([](const auto &entry) { return entry.value().expiry.hasExpired(); });
}

} // namespace Hv::Local
