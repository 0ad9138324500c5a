// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "signinsession.h"

#include <QtCore/qmetaobject.h>
#include <QtCore/qrandom.h>
#include <QtCore/qurlquery.h>

namespace {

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
        activeSession->m_lastWarning = message.section(u'\n', 0, 0);
        Q_EMIT activeSession->lastWarningChanged(activeSession->m_lastWarning);
    });
}

QString SignInSession::newState() const
{
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(
            bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QVariantMap SignInSession::fragmentItems(const QUrl &url) const
{
    QVariantMap items;
    const QUrlQuery fragment(url.fragment(QUrl::PrettyDecoded));
    for (const auto &[name, value] : fragment.queryItems(QUrl::FullyDecoded)) {
        if (!items.contains(name))
            items.insert(name, value);
    }
    return items;
}
