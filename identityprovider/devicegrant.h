// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_LOCAL_DEVICEGRANT_H
#define HV_LOCAL_DEVICEGRANT_H

#include <QtCore/qbytearray.h>
#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qhash.h>
#include <QtCore/qstring.h>

#include <chrono>
#include <optional>

namespace Hv::Local {

// The device authorization grant (RFC 8628): a device asks for a device code
// and a user code; the person enters the user code on another device's
// browser, signs in and approves or denies; the device polls the token
// endpoint with the device code, no faster than the interval, and gets the
// token once, after the approval.
class DeviceGrants
{
public:
    // Eight letters from twenty consonants (section 6.1): no vowels, so no
    // words, and no letters that look like digits.
    static constexpr QLatin1StringView userCodeAlphabet{ "BCDFGHJKLMNPQRSTVWXZ" };
    static constexpr int userCodeLength = 8;

    // How long a code stays good for (10 minutes by default), and the
    // polling interval given out (5 s, the default of section 3.5).
    void setLifetime(std::chrono::seconds lifetime) { m_lifetime = lifetime; }
    std::chrono::seconds lifetime() const { return m_lifetime; }
    void setInterval(std::chrono::seconds interval) { m_interval = interval; }
    std::chrono::seconds interval() const { return m_interval; }
    // Codes waiting for a person that one client may hold at once (1,000 by
    // default), so that guessing one stays as unlikely as section 5.1 reckons.
    void setMaxWaitingPerClient(int count) { m_maxWaitingPerClient = count; }

    // Wrong passwords that one code takes before it is denied, as the
    // sign-in page takes them.
    static constexpr int maxWrongPasswords = 5;

    struct Issued
    {
        QByteArray deviceCode;
        QString userCode; // as shown: "BCDF-GHJK"
    };
    // Nothing where the client holds as many waiting codes as it may.
    std::optional<Issued> issue(const QString &clientId, const QString &scope);

    // The user code as entered, without case, spaces or dashes, or empty.
    static QString normalizedUserCode(const QString &entered);

    struct Pending
    {
        QString clientId;
        QString scope;
    };
    // The code waiting for the person's answer that userCode names.
    std::optional<Pending> pendingFor(const QString &userCode) const;
    // The person's answer; false where the code is not waiting for one.
    bool approve(const QString &userCode, const QString &userName);
    bool deny(const QString &userCode);
    // A wrong password entered for the waiting code; true where that was
    // the last one it takes, and the code is denied.
    bool wrongPassword(const QString &userCode);

    enum class Poll { Pending, SlowDown, Denied, Expired, Approved, Invalid };
    struct PollAnswer
    {
        Poll poll = Poll::Invalid;
        QString userName;
        QString scope;
    };
    // The device's poll (section 3.4): the answer of section 3.5. An
    // approved code gives its grant once; a denied or expired one answers
    // so once, and then is unknown.
    PollAnswer poll(const QByteArray &deviceCode, const QString &clientId);

private:
    enum class State { Waiting, Approved, Denied };
    struct Grant
    {
        QString clientId;
        QString scope;
        QString userCode;
        QDeadlineTimer expiry;
        QDeadlineTimer forgetAt;
        std::chrono::seconds interval;
        std::optional<QElapsedTimer> lastPoll;
        State state = State::Waiting;
        QString userName;
        int wrongPasswords = 0;
    };
    QString newUserCode() const;
    void dropExpired();

    std::chrono::seconds m_lifetime = std::chrono::minutes(10);
    std::chrono::seconds m_interval = std::chrono::seconds(5);
    int m_maxWaitingPerClient = 1000;
    QHash<QByteArray, Grant> m_grants;
    // The device code of each user code that is waiting.
    QHash<QString, QByteArray> m_byUserCode;
};

} // namespace Hv::Local

#endif // HV_LOCAL_DEVICEGRANT_H
