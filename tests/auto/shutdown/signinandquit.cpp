// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Signs in and ends the application while the requests are under way, the
// way a person closes the window during a sign-in. Run by tst_shutdown.
//
//   signinandquit return|quit|pending|again PROXY_HOST PROXY_PORT CA_FILE TOKEN
//
// "again" ends a first application object during its sign-in, then signs in
// with a second one in the same process.
//
// Qt's network threads may still be ending while the process exits, so
// OpenSSL must not tear itself down then: if it does, this says so.

#include <HVAuthentication/authenticationstate.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qsocketnotifier.h>
#include <QtCore/qtimer.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qsslconfiguration.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <unistd.h>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;

namespace {

int signInAndQuit(const QByteArray &form, int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy,
                                                     QString::fromLocal8Bit(argv[2]),
                                                     QByteArray(argv[3]).toUShort()));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!tls.addCaCertificates(QString::fromLocal8Bit(argv[4])))
        return 2;
    QSslConfiguration::setDefaultConfiguration(tls);

    AuthenticationState *state = AuthenticationState::get();
    if (!state->accessToken().isEmpty()) {
        std::fprintf(stderr, "the state of an earlier application object is still there\n");
        return 3;
    }
    state->setAccessTokenType(u"Bearer"_s);
    state->setAccessToken(QString::fromLocal8Bit(argv[5]));

    if (form == "return")
        return 0;
    if (form == "quit" || form == "again") {
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
        return app.exec();
    }
    // "pending": the test writes a line once the service holds both requests.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: %s return|quit|pending|again PROXY_HOST PROXY_PORT CA_FILE TOKEN\n",
                     argv[0]);
        return 2;
    }
    OPENSSL_atexit([] { std::fputs("OpenSSL cleaned up at exit\n", stderr); });
    const QByteArray form = argv[1];
    if (form == "again") {
        const int status = signInAndQuit(form, argc, argv);
        if (status != 0)
            return status;
    }
    return signInAndQuit(form, argc, argv);
}
