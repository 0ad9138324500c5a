// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "keyset_p.h"
#include "sessionlogging_p.h"

#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qregularexpression.h>

using namespace Qt::StringLiterals;

namespace Hv {

namespace {

// max-age of Cache-Control (RFC 9111, section 5.2.2.1); none where the
// answer may not be kept.
std::chrono::seconds lifetimeOf(const QByteArray &cacheControl)
{
    // Directive names are case-insensitive.
    const QString directives = QString::fromLatin1(cacheControl).toLower();
    if (directives.contains("no-store"_L1) || directives.contains("no-cache"_L1))
        return std::chrono::seconds(0);
    // "public, max-age=3600" gives 3600. At most nine digits are captured, which keeps the number
    // in range: a longer one is cut to its first nine.
    static const QRegularExpression maxAge(u"(?:^|[ ,])max-age=\"?(\\d{1,9})"_s);
    const QRegularExpressionMatch match = maxAge.match(directives);
    return std::chrono::seconds(match.hasMatch() ? match.captured(1).toLongLong() : 0);
}

} // namespace

// The callback is empty because only the stored set matters here; a failed fetch is logged, and
// the next check tries again.
void KeySet::prefetch(const QUrl &jwksUri, QObject *context)
{
    if (jwksUri != m_uri || m_freshUntil.hasExpired())
        withKeys(jwksUri, false, context, [] { });
}

void KeySet::check(const QUrl &jwksUri, const QString &token, const IdToken::Expectations &expected,
                   QObject *context, std::function<void(const IdToken::Check &)> done)
{
    // Reads the members when it is called, not when it is made, so the second call below sees the
    // newly fetched set.
    auto checked = [this, token, expected] {
        if (m_fetchFailed)
            return IdToken::Check{ IdToken::Check::Outcome::KeysUnavailable, QString(), {} };
        return IdToken::check(token, m_keys, expected);
    };
    withKeys(jwksUri, false, context, [this, jwksUri, checked, context, done] {
        const IdToken::Check first = checked();
        // Each fetch moves m_mayRefetchAt ahead. A key still unknown right after a fetch is
        // therefore reported at once, and tokens with made-up kids cannot cause a request each.
        if (first.outcome != IdToken::Check::Outcome::UnknownKey || !m_mayRefetchAt.hasExpired()) {
            done(first);
            return;
        }
        // A key rotated in since the set was read.
        withKeys(jwksUri, true, context, [checked, done] { done(checked()); });
    });
}

// A default QDeadlineTimer has already expired, so the next use fetches.
void KeySet::clear()
{
    m_uri.clear();
    m_keys = QJsonArray();
    m_freshUntil = QDeadlineTimer();
    m_mayRefetchAt = QDeadlineTimer();
    m_fetchFailed = false;
}

// Runs next at once where the stored keys serve, otherwise after a fetch. again passes over both
// shortcuts, even for a set that is still fresh.
void KeySet::withKeys(const QUrl &jwksUri, bool again, QObject *context, std::function<void()> next)
{
    if (jwksUri != m_uri) {
        clear();
        m_uri = jwksUri;
    } else if (!again && !m_fetching && !m_freshUntil.hasExpired()) {
        next();
        return;
    } else if (!again && !m_fetching && !m_fetchFailed && !m_keys.isEmpty()
               && !m_mayRefetchAt.hasExpired()) {
        // Fetched less than a minute ago: the keys read then still serve.
        next();
        return;
    }
    // Checks that arrive during a fetch wait for its answer instead of sending their own request.
    m_waiting.push_back(std::move(next));
    if (!m_fetching)
        fetch(jwksUri, context);
}

void KeySet::fetch(const QUrl &jwksUri, QObject *context)
{
    m_fetching = true;
    m_mayRefetchAt = QDeadlineTimer(m_refetchInterval);
    m_requests->send(jwksUri, std::nullopt, context, [this, jwksUri](const ProviderAnswer &answer) {
        m_fetching = false;
        if (jwksUri != m_uri)
            return;
        // A body that is not a JSON object gives an empty one, which has no keys array and counts
        // as a failure.
        const QJsonObject set = QJsonDocument::fromJson(answer.body).object();
        if (answer.outcome == ProviderAnswer::Outcome::Answered && answer.httpStatus == 200
            && set.value("keys"_L1).isArray()) {
            m_keys = set.value("keys"_L1).toArray();
            // A lifetime of 0 expires at once; the keys then serve only until m_mayRefetchAt.
            m_freshUntil = QDeadlineTimer(lifetimeOf(answer.cacheControl));
            m_fetchFailed = false;
        } else {
            // The keys read earlier, if any, stay; a fetch that failed is
            // tried again at the next check.
            m_fetchFailed = true;
            m_freshUntil = QDeadlineTimer();
            qCWarning(HV_SESSION, "The identity provider's key set could not be read (HTTP %d)",
                      answer.httpStatus);
        }
        // The queue is emptied before the callbacks run, since one that meets an unknown key may
        // call withKeys and add to m_waiting during this loop.
        for (const std::function<void()> &next : std::exchange(m_waiting, {}))
            next();
    });
}

} // namespace Hv
