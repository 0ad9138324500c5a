// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "deviceauthorization_p.h"

#include "sessionlogging_p.h"

#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace Hv {

namespace {

// Bounds on what a provider may ask for, so that a wrong answer neither
// polls in a loop nor waits for ever.
constexpr auto longestInterval = 300s;
constexpr auto longestBackoff = 60s;
constexpr qint64 longestLifetime = 24 * 3600;

// Far longer than any code a person types (RFC 8628, section 6.1, asks for
// short ones), and short enough to fit on a screen.
constexpr qsizetype longestUserCode = 64;

QUrl verificationAddress(const QJsonValue &value)
{
    const QUrl url(value.toString(), QUrl::StrictMode);
    // Shown to a person, and opened on a phone: secure web addresses only,
    // or plain ones on this machine, where nothing travels.
    return ProviderRequests::isAllowedEndpoint(url) ? url : QUrl();
}

// Whether a user code can be shown as it is: no control characters, no line
// breaks, and no format characters such as direction marks, which make a
// screen read another code (RFC 8628, section 6.1).
bool isShowable(const QString &userCode)
{
    if (userCode.isEmpty() || userCode.size() > longestUserCode)
        return false;
    for (const QChar c : userCode) {
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_NotAssigned:
        case QChar::Other_PrivateUse:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph: return false;
        default: break;
        }
    }
    return true;
}

} // namespace

DeviceAuthorization::DeviceAuthorization(ProviderRequests *requests, QObject *parent)
    : QObject(parent), m_requests(requests)
{
    m_timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early, and a poll before the
    // interval is answered with slow_down, for good.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &DeviceAuthorization::poll);
}

void DeviceAuthorization::start(const QUrl &deviceEndpoint, const QUrl &tokenEndpoint,
                                const QString &clientId, const QString &scope)
{
    m_tokenEndpoint = tokenEndpoint;
    m_clientId = clientId;
    m_requests->send(deviceEndpoint, TokenRequest::deviceAuthorization(clientId, scope), this,
                     [this](const ProviderAnswer &answer) { codeAnswered(answer); });
}

void DeviceAuthorization::codeAnswered(const ProviderAnswer &answer)
{
    if (answer.outcome == ProviderAnswer::Outcome::Unreachable
        || (answer.outcome == ProviderAnswer::Outcome::Answered && answer.httpStatus >= 500)) {
        finish(Outcome::Unreachable);
        return;
    }
    const QJsonObject object = QJsonDocument::fromJson(answer.body).object();
    const QString deviceCode = object.value("device_code"_L1).toString();
    Code code;
    code.userCode = object.value("user_code"_L1).toString();
    // verification_url is the name of an early draft, which some providers
    // still send.
    code.verificationUri = verificationAddress(object.contains("verification_uri"_L1)
                                                       ? object.value("verification_uri"_L1)
                                                       : object.value("verification_url"_L1));
    code.verificationUriComplete
            = verificationAddress(object.value("verification_uri_complete"_L1));
    const qint64 expiresIn = object.value("expires_in"_L1).toInteger();
    if (answer.outcome != ProviderAnswer::Outcome::Answered || answer.httpStatus != 200
        || deviceCode.isEmpty() || !isShowable(code.userCode) || code.verificationUri.isEmpty()
        || expiresIn < 1) {
        qCWarning(HV_SESSION, "The device authorization endpoint gave no usable code (HTTP %d)",
                  answer.httpStatus);
        finish(Outcome::Refused);
        return;
    }
    code.expiresAt = QDateTime::currentDateTimeUtc().addSecs(std::min(expiresIn, longestLifetime));
    m_deviceCode = deviceCode;
    m_code = code;
    // 5 s where none is given (section 3.2).
    const qint64 interval = object.value("interval"_L1).toInteger(5);
    m_interval = std::clamp(std::chrono::seconds(interval), 1s, longestInterval);
    Q_EMIT codeIssued();
    pollIn(m_interval);
}

void DeviceAuthorization::pollIn(std::chrono::milliseconds wait)
{
    // Never past the code's expiry, which ends the sign-in (section 3.5).
    const qint64 untilExpiry
            = std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(m_code.expiresAt));
    m_timer.start(std::min(wait, std::chrono::milliseconds(untilExpiry)));
}

void DeviceAuthorization::poll()
{
    if (QDateTime::currentDateTimeUtc() >= m_code.expiresAt) {
        finish(Outcome::Expired);
        return;
    }
    m_requests->send(m_tokenEndpoint, TokenRequest::deviceCode(m_deviceCode, m_clientId), this,
                     [this](const ProviderAnswer &answer) { polled(answer); });
}

void DeviceAuthorization::polled(const ProviderAnswer &answer)
{
    const TokenAnswer tokens = TokenAnswer::read(answer);
    switch (tokens.outcome) {
    case TokenAnswer::Outcome::Granted: finish(Outcome::Granted, tokens); return;
    case TokenAnswer::Outcome::Unreachable:
        // The network may come back while the code lasts (section 3.5:
        // back off exponentially).
        m_backoff = std::min(m_backoff == 0s ? m_interval * 2 : m_backoff * 2, longestBackoff);
        pollIn(m_backoff);
        return;
    case TokenAnswer::Outcome::Refused: break;
    }
    m_backoff = 0s;
    if (tokens.error == "authorization_pending"_L1) {
        pollIn(m_interval);
    } else if (tokens.error == "slow_down"_L1) {
        m_interval = std::min(m_interval + 5s, longestInterval);
        pollIn(m_interval);
    } else if (tokens.error == "access_denied"_L1) {
        finish(Outcome::Denied);
    } else if (tokens.error == "expired_token"_L1) {
        finish(Outcome::Expired);
    } else {
        finish(Outcome::Refused);
    }
}

void DeviceAuthorization::finish(Outcome outcome, const TokenAnswer &tokens)
{
    m_timer.stop();
    m_deviceCode.clear();
    Q_EMIT finished(outcome, tokens);
}

} // namespace Hv
