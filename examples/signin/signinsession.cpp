// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "signinsession.h"

#include <QtCore/qmetaobject.h>

namespace {

// Passes each Qt log message on to the handler installed before it, and keeps the first line of
// the newest "hv.auth" warning as a property of the active session.
SignInSession *activeSession = nullptr;
QtMessageHandler previousHandler = nullptr;

} // namespace

SignInSession::SignInSession(QObject *parent) : QObject(parent)
{
    activeSession = this;
    previousHandler = qInstallMessageHandler(&SignInSession::handleMessage);
}

SignInSession::~SignInSession()
{
    qInstallMessageHandler(previousHandler);
    activeSession = nullptr;
}

void SignInSession::handleMessage(QtMsgType type, const QMessageLogContext &context,
                                  const QString &message)
{
    previousHandler(type, context, message);
    if (type != QtWarningMsg || qstrcmp(context.category, "hv.auth") != 0 || !activeSession)
        return;
    // Messages may come from any thread; the property lives in the GUI thread.
    QMetaObject::invokeMethod(activeSession, [message] {
        if (!activeSession)
            return;
        // Sections 0 to 0 are the text before the first line break: "expired\nretry" leaves
        // "expired", and a message without a break is kept whole.
        activeSession->m_lastWarning = message.section(u'\n', 0, 0);
        Q_EMIT activeSession->lastWarningChanged(activeSession->m_lastWarning);
    });
}
