// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "browsersignin.h"
#include "headlessrun.h"
#include "signinsession.h"

#include "quitonterminate.h"

#include <QtCore/qcommandlineparser.h>
#include <QtGui/qguiapplication.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qsslconfiguration.h>
#include <QtQml/qqmlapplicationengine.h>
#include <QtQuick/qquickwindow.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Where hv-identity-service --users serves its sign-in page by default, and
// the client that the README registers there.
constexpr auto defaultAuthorizationUrl = "http://127.0.0.1:8410/authorize";
constexpr auto defaultClientId = "signin-example";
// A loopback redirect URI (RFC 8252, section 7.3). The embedded browser
// takes the redirect before it is loaded, so nothing needs to listen there;
// through the system browser, the application listens on a free port.
constexpr auto defaultRedirectUri = "http://127.0.0.1/signin-example/callback";

// The two settings that point an application at a local identity service.
//! [local identity service]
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
//! [local identity service]

} // namespace

int main(int argc, char *argv[])
{
    //! [initialize]
    // Qt WebEngine shares its graphics context with Qt Quick.
    QtWebEngineQuick::initialize();
    //! [initialize]
    QGuiApplication app(argc, argv);
    quitOnTerminate(&app);
    QGuiApplication::setApplicationName(u"embeddedsignin"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(
            u"Signs in through an identity provider's sign-in page and shows the profile."_s);
    parser.addHelpOption();
    const QCommandLineOption authorizationOption(
            u"authorization-url"_s,
            u"The provider's authorization endpoint (default: the local provider's)."_s, u"url"_s,
            QString::fromLatin1(defaultAuthorizationUrl));
    const QCommandLineOption clientOption(u"client-id"_s, u"This application's client_id."_s,
                                          u"id"_s, QString::fromLatin1(defaultClientId));
    const QCommandLineOption redirectOption(u"redirect-uri"_s,
                                            u"This application's registered redirect URI."_s,
                                            u"uri"_s, QString::fromLatin1(defaultRedirectUri));
    const QCommandLineOption tokenOption(
            u"token-url"_s,
            u"The provider's token endpoint (default: \"token\" beside the authorization endpoint)."_s,
            u"url"_s);
    const QCommandLineOption proxyOption(u"proxy"_s, u"HTTP proxy for every request."_s,
                                         u"host:port"_s);
    const QCommandLineOption caOption(
            u"ca-certificates"_s, u"Also trust the CA certificates in this PEM file."_s, u"file"_s);
    const QCommandLineOption signInOption(
            u"sign-in"_s,
            u"Headless: sign in as USER:PASSWORD on the sign-in page, or \"cancel\" there. "
            "Repeatable; the steps run in order."_s,
            u"user:password"_s);
    const QCommandLineOption systemBrowserOption(
            u"system-browser"_s,
            u"Headless: the --sign-in steps go through the system browser, where the person "
            "signs in or cancels."_s);
    const QCommandLineOption signOutOption(u"sign-out"_s,
                                           u"Headless: sign out after the sign-ins."_s);
    const QCommandLineOption stateOption(
            u"state"_s, u"Use this state instead of a fresh random one (for tests)."_s, u"state"_s);
    const QCommandLineOption screenshotOption(
            u"screenshots"_s, u"Headless: save screenshots of each step into this directory."_s,
            u"directory"_s);
    const QCommandLineOption timeoutOption(
            u"timeout"_s, u"Headless: give up after MS milliseconds."_s, u"ms"_s, u"60000"_s);
    parser.addOptions({ authorizationOption, tokenOption, clientOption, redirectOption, proxyOption,
                        caOption, signInOption, systemBrowserOption, signOutOption, stateOption,
                        screenshotOption, timeoutOption });
    parser.process(app);

    if (!useLocalIdentityService(parser.value(proxyOption), parser.value(caOption))) {
        std::fprintf(stderr, "signin: no CA certificate in %s\n",
                     qPrintable(parser.value(caOption)));
        return 2;
    }

    SignInSession session;
    const QUrl authorizationUrl(parser.value(authorizationOption));
    const QUrl tokenUrl = parser.isSet(tokenOption) ? QUrl(parser.value(tokenOption))
                                                    : authorizationUrl.resolved(QUrl(u"token"_s));
    BrowserSignIn browserSignIn(authorizationUrl, tokenUrl, parser.value(clientOption),
                                QUrl(parser.value(redirectOption)).path());
    QQmlApplicationEngine engine;
    engine.setInitialProperties({ { u"session"_s, QVariant::fromValue(&session) },
                                  { u"browserSignIn"_s, QVariant::fromValue(&browserSignIn) },
                                  { u"authorizationUrl"_s, authorizationUrl },
                                  { u"clientId"_s, parser.value(clientOption) },
                                  { u"redirectUri"_s, parser.value(redirectOption) },
                                  { u"fixedState"_s, parser.value(stateOption) } });
    QObject::connect(
            &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
            [] { QCoreApplication::exit(2); }, Qt::QueuedConnection);
    engine.loadFromModule("EmbeddedSignIn", "Main");
    if (engine.rootObjects().isEmpty())
        return 2;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());

    QList<HeadlessRun::Step> steps;
    for (const QString &text : parser.values(signInOption))
        steps.append(HeadlessRun::signInStep(text));
    if (parser.isSet(signOutOption))
        steps.append({ HeadlessRun::Step::SignOut, QString(), QString() });
    if (!steps.isEmpty()) {
        auto *run = new HeadlessRun(
                window, &session, steps,
                parser.isSet(systemBrowserOption) ? HeadlessRun::SystemBrowser
                                                  : HeadlessRun::EmbeddedBrowser,
                parser.value(screenshotOption), parser.value(timeoutOption).toInt());
        run->start();
    }
    return app.exec();
}
