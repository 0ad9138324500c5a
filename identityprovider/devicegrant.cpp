// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "devicegrant.h"

#include <algorithm>

#include "formdata.h"

#include <QtCore/qrandom.h>

namespace Hv::Local {

namespace {

// An expired code is remembered this long, so that the device's next poll
// hears expired_token rather than invalid_grant.
constexpr auto expiredRetention = std::chrono::minutes(10);

} // namespace

// Holds device grants under their device code, with a second map from user code to device code for
// the person's side. issue() fills both; approve() and deny() find a waiting grant by its user
// code, change its state and take the user code out of the second map; poll() reports that state
// to the device and erases the grant once it has given a final answer. User codes are drawn from
// the system's random generator until one is not in the map.
QString DeviceGrants::newUserCode() const
{
    QString code;
    do {
        code.clear();
        for (int i = 0; i < userCodeLength; ++i)
            code += QChar(userCodeAlphabet.at(
                    QRandomGenerator::system()->bounded(int(userCodeAlphabet.size()))));
    } while (m_byUserCode.contains(code));
    return code;
}

std::optional<DeviceGrants::Issued> DeviceGrants::issue(const QString &clientId,
                                                        const QString &scope)
{
    dropExpired();
    // Expired grants stay in the map for a while, so they are left out here and do not use up the
    // client's allowance.
    const auto waiting = std::count_if(m_grants.cbegin(), m_grants.cend(), [&](const Grant &grant) {
        return grant.clientId == clientId && grant.state == State::Waiting
                && !grant.expiry.hasExpired();
    });
    if (waiting >= m_maxWaitingPerClient)
        return std::nullopt;
    const QByteArray deviceCode = randomHandle(32);
    const QString userCode = newUserCode();
    m_grants.insert(deviceCode,
                    { clientId, scope, userCode, QDeadlineTimer(m_lifetime),
                      QDeadlineTimer(m_lifetime + expiredRetention), m_interval, std::nullopt,
                      State::Waiting, QString() });
    m_byUserCode.insert(userCode, deviceCode);
    return Issued{ deviceCode, userCode.left(4) + u'-' + userCode.mid(4) };
}

QString DeviceGrants::normalizedUserCode(const QString &entered)
{
    QString code;
    for (const QChar c : entered) {
        // A code typed as "abcd efgh" or "ABCD-EFGH" comes out as ABCDEFGH, so the hyphen that
        // issue() puts in is optional.
        if (c == u'-' || c.isSpace())
            continue;
        code += c.toUpper();
    }
    return code.size() == userCodeLength ? code : QString();
}

std::optional<DeviceGrants::Pending> DeviceGrants::pendingFor(const QString &userCode) const
{
    const auto deviceCode = m_byUserCode.constFind(normalizedUserCode(userCode));
    if (deviceCode == m_byUserCode.cend())
        return std::nullopt;
    const Grant &grant = m_grants[*deviceCode];
    if (grant.state != State::Waiting || grant.expiry.hasExpired())
        return std::nullopt;
    return Pending{ grant.clientId, grant.scope };
}

bool DeviceGrants::approve(const QString &userCode, const QString &userName)
{
    if (!pendingFor(userCode))
        return false;
    // pendingFor() has shown that the code is mapped, so operator[] reaches an existing grant
    // rather than adding an empty one. take() makes the user code good for one decision.
    Grant &grant = m_grants[m_byUserCode.take(normalizedUserCode(userCode))];
    grant.state = State::Approved;
    grant.userName = userName;
    return true;
}

bool DeviceGrants::deny(const QString &userCode)
{
    if (!pendingFor(userCode))
        return false;
    m_grants[m_byUserCode.take(normalizedUserCode(userCode))].state = State::Denied;
    return true;
}

// True just when this failure used up the last attempt and the grant was denied.
bool DeviceGrants::wrongPassword(const QString &userCode)
{
    if (!pendingFor(userCode))
        return false;
    // value() and not take(): deny() looks the code up again and would fail without the mapping.
    Grant &grant = m_grants[m_byUserCode.value(normalizedUserCode(userCode))];
    if (++grant.wrongPasswords < maxWrongPasswords)
        return false;
    deny(userCode);
    return true;
}

DeviceGrants::PollAnswer DeviceGrants::poll(const QByteArray &deviceCode, const QString &clientId)
{
    dropExpired();
    const auto it = m_grants.find(deviceCode);
    if (it == m_grants.end() || it->clientId != clientId)
        return {};
    // Comes before the state, so a grant that was approved but not collected in time expires too.
    if (it->expiry.hasExpired()) {
        m_byUserCode.remove(it->userCode);
        m_grants.erase(it);
        return { Poll::Expired, {}, {} };
    }
    // Faster than the interval: slow_down, and the interval grows by 5 s
    // for this and every later poll (section 3.5).
    const bool tooSoon = it->lastPoll
            && it->lastPoll->elapsed() < std::chrono::milliseconds(it->interval).count();
    if (!it->lastPoll)
        it->lastPoll.emplace();
    // Restarted by early polls too: with a 5 s interval, polls at 0 s and 3 s give SlowDown for
    // the second, and the next has to wait until 13 s.
    it->lastPoll->start();
    if (tooSoon) {
        it->interval += std::chrono::seconds(5);
        return { Poll::SlowDown, {}, {} };
    }
    switch (it->state) {
    case State::Waiting: return { Poll::Pending, {}, {} };
    case State::Denied: m_grants.erase(it); return { Poll::Denied, {}, {} };
    case State::Approved: {
        // Used once: the grant goes with its tokens.
        PollAnswer approved{ Poll::Approved, it->userName, it->scope };
        m_grants.erase(it);
        return approved;
    }
    }
    return {};
}

void DeviceGrants::dropExpired()
{
    m_grants.removeIf([this](const auto &entry) {
        const Grant &grant = entry.value();
        // Kept past its expiry for a while, to answer expired_token.
        if (!grant.forgetAt.hasExpired())
            return false;
        m_byUserCode.remove(grant.userCode);
        return true;
    });
}

} // namespace Hv::Local
