// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_SECRETSTORE_P_H
#define HV_SECRETSTORE_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include <QtCore/qbytearray.h>
#include <QtCore/qobject.h>
#include <QtCore/qstring.h>

#include <functional>
#include <memory>

namespace Hv {

// One entry of the operating system's secret store, through QtKeychain: the
// Secret Service on Linux, the Keychain on macOS and iOS, the Credential
// Store on Windows, the Keystore on Android. Nothing falls back to a file.
class SecretStore
{
public:
    // Locked: read() found the entry, but in a store that is locked.
    enum class Outcome { Done, NotFound, Locked, Unavailable };

    explicit SecretStore(QObject *context) : m_context(context) { }

    // Calls done with the outcome (and the data, where it was found), on the
    // context's thread, unless the context is gone by then.
    void read(const QString &key, std::function<void(Outcome, const QByteArray &)> done);
    void write(const QString &key, const QByteArray &data, std::function<void(Outcome)> done);
    void remove(const QString &key, std::function<void(Outcome)> done);

    // The store's service name, under which every entry is kept.
    static QString serviceName();

    // How many reads, writes and removals have not finished yet.
    int pending() const { return *m_pending; }

private:
    template<typename Job> Job *newJob(const QString &key);

    QObject *m_context;
    // Shared with the jobs, which may finish after the store is gone.
    std::shared_ptr<int> m_pending = std::make_shared<int>(0);
};

} // namespace Hv

#endif // HV_SECRETSTORE_P_H
