// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "secretservice_p.h"

#include <QtDBus/qdbusconnection.h>
#include <QtDBus/qdbusextratypes.h>
#include <QtDBus/qdbusmessage.h>
#include <QtDBus/qdbusmetatype.h>
#include <QtDBus/qdbuspendingcall.h>
#include <QtDBus/qdbuspendingreply.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace Hv::SecretService {

namespace {

// A locked store answers at once; one that does not answer soon is taken
// as no Secret Service at all.
constexpr auto answerTimeout = 5s;

} // namespace

void isEntryLocked(const QString &service, const QString &key, QObject *context,
                   std::function<void(bool locked)> done)
{
    static const QMetaType attributesType = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(attributesType);
    QDBusMessage search = QDBusMessage::createMethodCall(
            u"org.freedesktop.secrets"_s, u"/org/freedesktop/secrets"_s,
            u"org.freedesktop.Secret.Service"_s, u"SearchItems"_s);
    // Asked of a Secret Service that runs: none is started for the question.
    search.setAutoStartService(false);
    // The attributes that QtKeychain's entries carry.
    search << QVariant::fromValue(
            QMap<QString, QString>{ { u"server"_s, service }, { u"user"_s, key } });
    auto *watcher = new QDBusPendingCallWatcher(
            QDBusConnection::sessionBus().asyncCall(
                    search, int(std::chrono::milliseconds(answerTimeout).count())),
            context);
    QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, context,
            [done = std::move(done)](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> reply
                        = *finished;
                done(reply.isValid() && reply.argumentAt<0>().isEmpty()
                     && !reply.argumentAt<1>().isEmpty());
            });
}

} // namespace Hv::SecretService
