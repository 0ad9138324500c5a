// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Locking and unlocking the default collection of gnome-keyring's Secret
// Service over D-Bus, as a screen lock or a person does, without a prompt:
// for the tests' own keyring, whose password withkeyring.sh sets.

#ifndef HVTEST_LOCKEDKEYRING_H
#define HVTEST_LOCKEDKEYRING_H

#include <QtDBus/qdbusargument.h>
#include <QtDBus/qdbusconnection.h>
#include <QtDBus/qdbusextratypes.h>
#include <QtDBus/qdbusmessage.h>
#include <QtDBus/qdbusmetatype.h>
#include <QtDBus/qdbusreply.h>

namespace HvTest {

// A Secret of the Secret Service API: (oayays).
struct KeyringSecret
{
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

inline QDBusArgument &operator<<(QDBusArgument &argument, const KeyringSecret &secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

inline const QDBusArgument &operator>>(const QDBusArgument &argument, KeyringSecret &secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

} // namespace HvTest

Q_DECLARE_METATYPE(HvTest::KeyringSecret)

namespace HvTest {

inline QDBusMessage keyringCall(const QString &interface, const QString &method,
                                const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                       QStringLiteral("/org/freedesktop/secrets"),
                                                       interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call);
}

inline QDBusObjectPath defaultCollection()
{
    const QDBusMessage reply
            = keyringCall(QStringLiteral("org.freedesktop.Secret.Service"),
                          QStringLiteral("ReadAlias"), { QStringLiteral("default") });
    return reply.arguments().value(0).value<QDBusObjectPath>();
}

inline bool lockKeyring()
{
    const QDBusMessage reply
            = keyringCall(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"),
                          { QVariant::fromValue(QList<QDBusObjectPath>{ defaultCollection() }) });
    return reply.type() == QDBusMessage::ReplyMessage;
}

// Unlocks with the keyring's password, sent over the test's private bus in
// a session of the "plain" algorithm.
inline bool unlockKeyring(const QByteArray &password)
{
    qDBusRegisterMetaType<KeyringSecret>();
    const QDBusMessage opened = keyringCall(
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("OpenSession"),
            { QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString())) });
    if (opened.type() != QDBusMessage::ReplyMessage)
        return false;
    const KeyringSecret secret{ opened.arguments().value(1).value<QDBusObjectPath>(),
                                {},
                                password,
                                QStringLiteral("text/plain") };
    const QDBusMessage reply = keyringCall(
            QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
            QStringLiteral("UnlockWithMasterPassword"),
            { QVariant::fromValue(defaultCollection()), QVariant::fromValue(secret) });
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace HvTest

#endif // HVTEST_LOCKEDKEYRING_H
