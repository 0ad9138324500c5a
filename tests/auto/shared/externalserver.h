// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HVTEST_EXTERNALSERVER_H
#define HVTEST_EXTERNALSERVER_H

#include <HVAuthentication/authenticationstate.h>

#include "authenticationstate_p.h"
#include "identityprovider.h"
#include "unansweredrequests.h"

#include <QtCore/qfile.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qtemporarydir.h>
#include <QtTest/qtest.h>

// What the tests share that put another program (nginx, an HTTP/2 server)
// behind the API host, reached through the local service's CONNECT proxy.
namespace HvTest {

// The files of a server program: a directory of its own, whose files only
// this user can read, with a certificate for the API host from the test CA
// in "server.pem" and its key in "server.key".
class ServerFiles
{
public:
    bool writeApiHostCertificate()
    {
        const Hv::Local::IssuedCertificate issued
                = Hv::Local::IdentityProvider::issueTestCertificate(
                        Hv::Local::IdentityProvider::apiHostName());
        return write(QStringLiteral("server.pem"), issued.certificate.toPem())
                && write(QStringLiteral("server.key"), issued.privateKey.toPem());
    }

    bool write(const QString &name, const QByteArray &content)
    {
        QFile file(path(name));
        return m_dir.isValid()
                && file.open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                && file.write(content) == content.size();
    }

    QString path(const QString &name = QString()) const
    {
        return name.isEmpty() ? m_dir.path() : m_dir.filePath(name);
    }

private:
    QTemporaryDir m_dir;
};

// Every warning fails the test, but one: Qt 6.11 reports reading from the
// socket of a connection that the server has just retired, and then goes on
// as it should.
inline void failOnWarningsButRetiredSocketRead()
{
    QTest::failOnWarning(QRegularExpression(
            QStringLiteral("^(?!QIODevice::read \\(QSslSocket\\): device not open$)")));
}

// Signs out and waits until nothing is under way, then lets the connections
// go: the next test's server is another one behind the same host name.
inline bool signOutAndForgetConnections()
{
    Hv::AuthenticationState *state = Hv::AuthenticationState::get();
    state->setAccessToken(QString());
    state->setAccessTokenType(QString());
    const bool settled = settle();
    state->d_func()->networkAccessManager.clearConnectionCache();
    return settled;
}

} // namespace HvTest

#endif // HVTEST_EXTERNALSERVER_H
