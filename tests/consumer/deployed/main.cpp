// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// deployedconsumer PROXY_PORT CA_FILE REDIRECT_URL

#include <QtCore/qtimer.h>
#include <QtGui/qguiapplication.h>
#include <QtNetwork/qnetworkproxy.h>
#include <QtNetwork/qsslconfiguration.h>
#include <QtQml/qqmlapplicationengine.h>

#include <cstdio>

// Runs a QML module with its network traffic sent through a local HTTP proxy, and ends with 2 for
// bad arguments, an unusable CA file or a QML root that can't be created, or 3 after 30 seconds.
// The proxy and TLS defaults are set before the engine loads, so requests made during loading
// already use them.
int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: deployedconsumer PROXY_PORT CA_FILE REDIRECT_URL\n");
        return 2;
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy(
            QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), arguments.at(1).toUShort()));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!tls.addCaCertificates(arguments.at(2)))
        return 2;
    QSslConfiguration::setDefaultConfiguration(tls);

    QQmlApplicationEngine engine;
    engine.setInitialProperties({ { QStringLiteral("redirectUrl"), arguments.at(3) } });
    // Loading can fail before exec() starts, when exit() would have no effect; the queued call
    // waits for the event loop.
    QObject::connect(
            &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
            [] { QCoreApplication::exit(2); }, Qt::QueuedConnection);
    engine.loadFromModule("DeployedConsumer", "Main");
    QTimer::singleShot(30000, &app, [] {
        std::fprintf(stderr, "deployedconsumer: no profile in time\n");
        QCoreApplication::exit(3);
    });
    return app.exec();
}
