// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// One instance of an application with a Session, for the tests of what
// several instances, and a quit, do to a sign-in. Run by tst_session.
//
//   sessioninstance ISSUER CLIENT_ID REDIRECT_URI PROXY_PORT CA_FILE [OPTION...]
//
//   --sign-in          sign in through the browser ($HV_BROWSER_SCRIPT, with
//                      the plan in the environment) instead of restoring
//   --quit-when-signed-in  quit in the same event-loop turn as the status
//                      becomes SignedIn
//   --lead SECONDS     the refresh lead time
//   --no-spread        refresh exactly when due, as every instance would
//                      without the spread
//   --revocation-url URL  the revocation endpoint, instead of the metadata's
//   --child-of-application  the session is the application object's child,
//                      destroyed with it after main() returns
//   --no-cache-directory  the user's cache directory cannot be made
//   --quit-on-sigterm  SIGTERM quits, as the examples have it
//
// It prints "status N", "token FINGERPRINT" (a hash, never the token) and
// "notice TEXT" as they change, and takes lines on its standard input:
// "print" prints the first two again, "quit" quits, "sign-out-and-quit"
// signs out and quits at once, "hold-refresh-lock" takes the sign-in's
// refresh lock, as a refresh does, and prints "refresh lock held".

#include "quitonterminate.h"
#include "refreshlock_p.h"
#include "session_p.h"
#include "sessionlogging_p.h"

#include <HVAuthentication/authenticationstate.h>
#include <HVAuthenticationSession/session.h>

#include <QtCore/qcryptographichash.h>
#include <QtCore/qprocess.h>
#include <QtCore/qsocketnotifier.h>
#include <QtGui/qdesktopservices.h>
#include <QtGui/qguiapplication.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qsslconfiguration.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;
using Hv::Session;

// The library keeps its refresh lock to itself: this program builds it in.
namespace Hv {
Q_LOGGING_CATEGORY(HV_SESSION, "hv.auth", QtWarningMsg)
}

namespace {

QByteArray fingerprint(const QString &token)
{
    return token.isEmpty()
            ? QByteArray("none")
            : QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
}

void say(const QByteArray &line)
{
    std::fprintf(stdout, "%s\n", line.constData());
    std::fflush(stdout);
}

// The desktop's browser: the test's WebDriver script, left to end by itself
// when this instance quits.
class Browser : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void openUrl(const QUrl &url)
    {
        QProcess::startDetached(
                qEnvironmentVariable("HV_PYTHON"),
                { qEnvironmentVariable("HV_BROWSER_SCRIPT"), url.toString(QUrl::FullyEncoded) });
    }
};

} // namespace

int main(int argc, char *argv[])
{
    // Under a file, where no directory can be made.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--no-cache-directory") == 0)
            qputenv("XDG_CACHE_HOME", "/dev/null/cache");
    }
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 6) {
        std::fprintf(stderr,
                     "usage: sessioninstance ISSUER CLIENT_ID REDIRECT_URI PROXY_PORT "
                     "CA_FILE [OPTION...]\n");
        return 2;
    }
    QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, arguments[4].toUShort()));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!tls.addCaCertificates(arguments[5]))
        return 2;
    QSslConfiguration::setDefaultConfiguration(tls);
    Browser browser;
    QDesktopServices::setUrlHandler(u"http"_s, &browser, "openUrl");

    std::unique_ptr<Session> ownSession;
    if (!arguments.contains(u"--child-of-application"_s))
        ownSession = std::make_unique<Session>();
    Session &session = ownSession ? *ownSession : *new Session(&app);
    session.setIssuer(QUrl(arguments[1]));
    session.setClientId(arguments[2]);
    session.setRedirectUri(QUrl(arguments[3]));
    auto value = [&arguments](const QString &option) {
        const qsizetype at = arguments.indexOf(option);
        return at > 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
    };
    if (const QString lead = value(u"--lead"_s); !lead.isEmpty())
        session.setRefreshLeadTime(lead.toInt());
    if (const QString revocation = value(u"--revocation-url"_s); !revocation.isEmpty())
        session.setRevocationUrl(QUrl(revocation));
    if (arguments.contains(u"--no-spread"_s))
        session.d_func()->spreadRefreshes = false;

    AuthenticationState *state = AuthenticationState::get();
    auto print = [&session, state] {
        say("status " + QByteArray::number(session.status()));
        say("token " + fingerprint(state->accessToken()));
    };
    QObject::connect(&session, &Session::statusChanged, &app, [&](Session::Status status) {
        say("status " + QByteArray::number(status));
        if (status == Session::SignedIn && arguments.contains(u"--quit-when-signed-in"_s))
            QCoreApplication::quit();
    });
    QObject::connect(state, &AuthenticationState::accessTokenChanged, &app,
                     [](const QString &token) { say("token " + fingerprint(token)); });
    QObject::connect(&session, &Session::noticeChanged, &app,
                     [](const QString &notice) { say("notice " + notice.toUtf8()); });

    Hv::RefreshLock holdLock;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char line[64] = {};
        if (!std::fgets(line, sizeof(line), stdin)) {
            input.setEnabled(false);
            return;
        }
        const QByteArray command = QByteArray(line).trimmed();
        if (command == "print") {
            print();
        } else if (command == "quit") {
            QCoreApplication::quit();
        } else if (command == "sign-out-and-quit") {
            session.signOut();
            QCoreApplication::quit();
        } else if (command == "hold-refresh-lock") {
            holdLock.acquire(
                    arguments[1] + u' ' + arguments[2], [] { say("refresh lock held"); }, [] {});
        }
    });

    if (arguments.contains(u"--quit-on-sigterm"_s))
        quitOnTerminate(&app);
    if (arguments.contains(u"--sign-in"_s))
        session.signIn();
    else
        session.restore();
    return app.exec();
}

#include "sessioninstance.moc"
