// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_LOCAL_SAVEDSTATE_H
#define HV_LOCAL_SAVEDSTATE_H

#include <QtCore/qbytearray.h>
#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qhash.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qjsonvalue.h>
#include <QtCore/qlockfile.h>
#include <QtCore/qstring.h>

#include <memory>
#include <optional>

namespace Hv::Local {

// A token's digest and an expiry as the saved state holds them: URL-safe
// base64, and milliseconds since the epoch (a deadline of this run's clock
// means nothing to the next one).
QString savedDigest(const QByteArray &digest);
// The digest, or empty where the value holds none.
QByteArray restoredDigest(const QJsonValue &value);
QJsonValue savedDeadline(const QDeadlineTimer &deadline);
QDeadlineTimer restoredDeadline(const QJsonValue &value);

// The service's state directory: what lets a restarted service go on where
// the last run stopped, for the applications still running against it. It
// holds the test CA ("ca.pem", and "ca.key" readable by this user alone), and
// "state.json" with the ports and the issued tokens, by their digests only:
// nothing in it is a token that would work. "signing-keys.json", readable by
// this user alone, holds the keys that sign ID tokens. One service at a time
// uses it, and it is this user's alone: a directory or a file that others
// could change, a key that others could read, or a file that is a link is not
// used.
class StateDirectory
{
public:
    // Opens and locks path, made readable by this user alone where it is
    // new. The CA in it becomes the test CA; where there is none yet, the
    // test CA of this run is written to it. Nothing, and *error, where it
    // cannot.
    static std::optional<StateDirectory> open(const QString &path, QString *error);

    // The port saved under name, or 0.
    quint16 port(const QString &name) const;
    QJsonObject tokens() const { return m_state.value(u"tokens").toObject(); }

    // Each writes the whole state again, replaced at once; false where it
    // cannot.
    bool setPorts(const QHash<QString, quint16> &ports);
    bool setTokens(const QJsonObject &tokens);

    // The saved signing keys, empty where there are none yet; and saving
    // them.
    QJsonObject signingKeys() const;
    bool setSigningKeys(const QJsonObject &keys);

private:
    StateDirectory(const QString &path, std::unique_ptr<QLockFile> lock)
        : m_path(path), m_lock(std::move(lock))
    {
    }
    bool write();

    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
    QJsonObject m_state;
};

} // namespace Hv::Local

#endif // HV_LOCAL_SAVEDSTATE_H
