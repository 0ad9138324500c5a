// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef SIGNINSESSION_H
#define SIGNINSESSION_H

#include <QtCore/qobject.h>
#include <QtCore/qstring.h>
#include <QtCore/qurl.h>
#include <QtCore/qvariantmap.h>
#include <QtQml/qqmlregistration.h>

// What the window needs beside the authentication state: the library's last
// warning (a failed request), which it only writes to the log, and the two
// pieces of a sign-in that QML has no tools for: an unguessable state, and
// the items of a redirect URL's fragment.
class SignInSession : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application")
    Q_PROPERTY(QString lastWarning READ lastWarning NOTIFY lastWarningChanged FINAL)

public:
    explicit SignInSession(QObject *parent = nullptr);
    ~SignInSession() override;

    QString lastWarning() const { return m_lastWarning; }

    // 128 random bits from the system's generator, URL-safe.
    Q_INVOKABLE QString newState() const;
    // The fragment's form-encoded items, the first of each name, decoded.
    Q_INVOKABLE QVariantMap fragmentItems(const QUrl &url) const;

Q_SIGNALS:
    void lastWarningChanged(const QString &warning);

private:
    static void handleMessage(QtMsgType type, const QMessageLogContext &context,
                              const QString &message);

    QString m_lastWarning;
};

#endif // SIGNINSESSION_H
