// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "signinsession.h"

#include <HVAuthentication/authenticationstate.h>

#include <QtCore/qcommandlineparser.h>
#include <QtCore/qtimer.h>
#include <QtGui/qguiapplication.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qsslconfiguration.h>
#include <QtQml/qqmlapplicationengine.h>
#include <QtQuick/qquickitem.h>
#include <QtQuick/qquickwindow.h>

#include <cstdio>

using namespace Qt::StringLiterals;
using Hv::AuthenticationState;

namespace {

// The two settings that point an application at a local identity service.
bool useLocalIdentityService(const QString &proxy, const QString &caFile)
{
    if (!proxy.isEmpty()) {
        const QUrl proxyUrl = QUrl::fromUserInput(proxy);
        QNetworkProxy::setApplicationProxy(
                QNetworkProxy(QNetworkProxy::HttpProxy, proxyUrl.host(), proxyUrl.port(8080)));
    }
    if (!caFile.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        if (!configuration.addCaCertificates(caFile))
            return false;
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    return true;
}

void printShownState(QQuickWindow *window)
{
    for (const char *name : { "status", "name", "email", "country", "language", "image",
                              "analyticsId", "token", "warning" }) {
        const auto *item = window->findChild<QQuickItem *>(QLatin1StringView(name));
        std::printf("shown %s: %s\n", name,
                    item ? qPrintable(item->property("text").toString()) : "(missing)");
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(u"signin"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(u"Signs in with HVAuthentication and shows the profile."_s);
    parser.addHelpOption();
    const QCommandLineOption urlOption(u"redirect-url"_s,
                                       u"Sign in with this redirect URL at start."_s, u"url"_s);
    const QCommandLineOption proxyOption(u"proxy"_s, u"HTTP proxy for every request."_s,
                                         u"host:port"_s);
    const QCommandLineOption caOption(
            u"ca-certificates"_s, u"Also trust the CA certificates in this PEM file."_s, u"file"_s);
    const QCommandLineOption screenshotOption(
            u"screenshot"_s,
            u"Once signed in (or failed), save the window to this PNG file and exit."_s, u"file"_s);
    const QCommandLineOption timeoutOption(u"timeout"_s,
                                           u"With --screenshot: give up after MS milliseconds."_s,
                                           u"ms"_s, u"20000"_s);
    parser.addOptions({ urlOption, proxyOption, caOption, screenshotOption, timeoutOption });
    parser.process(app);

    if (!useLocalIdentityService(parser.value(proxyOption), parser.value(caOption))) {
        std::fprintf(stderr, "signin: no CA certificate in %s\n",
                     qPrintable(parser.value(caOption)));
        return 2;
    }
    // The offscreen platform has no GPU: render in software so the window can be grabbed.
    if (QGuiApplication::platformName() == "offscreen"_L1)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

    SignInSession session;
    QQmlApplicationEngine engine;
    engine.setInitialProperties({ { u"session"_s, QVariant::fromValue(&session) },
                                  { u"redirectUrl"_s, parser.value(urlOption) } });
    QObject::connect(
            &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
            [] { QCoreApplication::exit(2); }, Qt::QueuedConnection);
    engine.loadFromModule("SignIn", "Main");
    if (engine.rootObjects().isEmpty())
        return 2;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());

    if (parser.isSet(screenshotOption)) {
        // Done when both answers are in: the profile (or its failure), and the
        // analytics id (or its failure).
        AuthenticationState *state = AuthenticationState::get();
        auto profileDone = std::make_shared<bool>(false);
        auto analyticsDone = std::make_shared<bool>(false);
        const QString screenshot = parser.value(screenshotOption);
        auto finishIfDone = [=, &session] {
            if (!*profileDone || !*analyticsDone)
                return;
            // Let the scene graph render the last changes before grabbing.
            QTimer::singleShot(100, window, [=, &session] {
                printShownState(window);
                const QImage image = window->grabWindow();
                if (image.isNull() || !image.save(screenshot, "PNG")) {
                    std::fprintf(stderr, "signin: could not save %s\n", qPrintable(screenshot));
                    QCoreApplication::exit(3);
                    return;
                }
                std::printf("screenshot: %s\n", qPrintable(screenshot));
                const bool signedIn = !state->userId().isEmpty() && !state->analyticsId().isEmpty();
                if (!signedIn)
                    std::fprintf(stderr, "signin: signed out: %s\n",
                                 qPrintable(session.lastWarning()));
                std::fflush(stdout);
                QCoreApplication::exit(signedIn ? 0 : 1);
            });
        };
        QObject::connect(state, &AuthenticationState::userInfoChanged, &app, [=] {
            *profileDone = true;
            finishIfDone();
        });
        QObject::connect(state, &AuthenticationState::analyticsIdChanged, &app, [=] {
            *analyticsDone = true;
            finishIfDone();
        });
        QObject::connect(&session, &SignInSession::lastWarningChanged, &app,
                         [=](const QString &warning) {
                             if (warning.startsWith("Failed to retrieve analytics"_L1))
                                 *analyticsDone = true;
                             finishIfDone();
                         });
        // Without a bearer token nothing is fetched: the analytics id is
        // emptied at once, without a signal if it was empty already.
        QObject::connect(state, &AuthenticationState::accessTokenChanged, &app, [=] {
            if (state->accessToken().isEmpty()
                || state->accessTokenType() != Hv::Authentication::BearerTokenType) {
                *analyticsDone = true;
            }
        });
        QTimer::singleShot(parser.value(timeoutOption).toInt(), &app, [] {
            std::fprintf(stderr, "signin: no answer from the identity service in time\n");
            QCoreApplication::exit(4);
        });
    }
    if (parser.isSet(urlOption))
        AuthenticationState::get()->parseAccessToken(QUrl(parser.value(urlOption)));

    return app.exec();
}
