// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The sign-in example: a Qt Quick window whose sign-in is a Session in QML.
// main() reads where the identity provider is and starts the window.

#include "quitonterminate.h"

#include <QtCore/qcommandlineparser.h>
#include <QtGui/qguiapplication.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qsslconfiguration.h>
#include <QtQml/qqmlapplicationengine.h>

#include <cstdio>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    quitOnTerminate(&app);
    QGuiApplication::setApplicationName(u"signin"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(
            u"Signs a person in through the system browser, keeps them signed in, and shows "
            "the profile."_s);
    parser.addHelpOption();
    const QCommandLineOption issuerOption(
            u"issuer"_s, u"The identity provider (default: the local provider's)."_s, u"url"_s,
            u"http://127.0.0.1:8410"_s);
    const QCommandLineOption clientOption(u"client-id"_s, u"This application's client_id."_s,
                                          u"id"_s, u"signin-example"_s);
    const QCommandLineOption redirectOption(
            u"redirect-uri"_s, u"This application's registered loopback redirect URI."_s, u"uri"_s,
            u"http://127.0.0.1/signin-example/callback"_s);
    const QCommandLineOption proxyOption(u"proxy"_s, u"HTTP proxy for every request."_s,
                                         u"host:port"_s);
    const QCommandLineOption caOption(
            u"ca-certificates"_s, u"Also trust the CA certificates in this PEM file."_s, u"file"_s);
    const QCommandLineOption signInOption(
            u"sign-in"_s, u"Sign in at start, unless a remembered sign-in comes back."_s);
    const QCommandLineOption signOutOption(u"sign-out"_s, u"Sign out once signed in, then quit."_s);
    const QCommandLineOption screenshotOption(
            u"screenshots"_s,
            u"Save a screenshot of each state into this directory, and quit "
            "once signed in (or out, with --sign-out)."_s,
            u"directory"_s);
    parser.addOptions({ issuerOption, clientOption, redirectOption, proxyOption, caOption,
                        signInOption, signOutOption, screenshotOption });
    parser.process(app);

    // The two settings that point an application at the local identity
    // provider: its proxy, and its test CA.
    if (parser.isSet(proxyOption)) {
        const QUrl proxy = QUrl::fromUserInput(parser.value(proxyOption));
        QNetworkProxy::setApplicationProxy(
                QNetworkProxy(QNetworkProxy::HttpProxy, proxy.host(), proxy.port(8080)));
    }
    if (parser.isSet(caOption)) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        if (!configuration.addCaCertificates(parser.value(caOption))) {
            std::fprintf(stderr, "signin: no CA certificate in %s\n",
                         qPrintable(parser.value(caOption)));
            return 2;
        }
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

    QQmlApplicationEngine engine;
    engine.setInitialProperties({
            { u"issuer"_s, QUrl(parser.value(issuerOption)) },
            { u"clientId"_s, parser.value(clientOption) },
            { u"redirectUri"_s, QUrl(parser.value(redirectOption)) },
            { u"signInAtStart"_s, parser.isSet(signInOption) },
            { u"signOutWhenSignedIn"_s, parser.isSet(signOutOption) },
            { u"screenshotDirectory"_s, parser.value(screenshotOption) },
    });
    QObject::connect(
            &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
            [] { QCoreApplication::exit(2); }, Qt::QueuedConnection);
    engine.loadFromModule("SignIn", "Main");
    if (engine.rootObjects().isEmpty())
        return 2;
    return app.exec();
}
