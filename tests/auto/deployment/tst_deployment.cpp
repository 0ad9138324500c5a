// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// An application deployed with Qt's deployment support (its
// qt_generate_deploy_qml_app_script and cmake --install) carries the QML
// module and runs from the deployed tree alone.

#include "identityprovider.h"
#include "outboundguard.h"

#include <QtCore/qdir.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qprocess.h>
#include <QtCore/qtemporarydir.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;
using Hv::Local::IdentityProvider;
using Hv::Local::ScriptedResponse;

namespace {

// Drives CMake as a child process to install the module into a temporary prefix, then to
// configure, build and install a consumer project against it. The program that comes out is
// started against an identity provider living in the test's own thread. That provider must be
// listening first, because its port goes on the program's command line. Each step goes through
// run() and needs the files of the step before, so the first failure ends the test.
constexpr auto acceptedToken = "deployed-token";

} // namespace

class tst_Deployment : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // QTest drops this setting after each test function, so it is renewed here. It also turns the
    // warnings in run() into failures.
    void init() { QTest::failOnWarning(); }
    void deployedApplicationRuns();

private:
    bool run(const QString &program, const QStringList &arguments,
             const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
             QByteArray *output = nullptr);

    IdentityProvider m_provider;
    // Holds the CA file and the prefix, build and deployed trees, and deletes them when the test
    // object goes.
    QTemporaryDir m_dir;
};

void tst_Deployment::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_provider.setAcceptedToken(acceptedToken);
    m_provider.setResponse(Hv::Local::profilePath,
                           ScriptedResponse::json(R"({"userId":"u-1","userName":"ada"})"));
    m_provider.setResponse(Hv::Local::analyticsPath,
                           ScriptedResponse::json(R"({"analyticsId":"an-1"})"));
    QVERIFY(m_provider.start());
    QVERIFY(IdentityProvider::writeTestCa(m_dir.filePath(u"ca.pem"_s)));
}

// True only for a normal exit with code 0. The output is also filled in when the program fails,
// but not when it cannot start or times out.
bool tst_Deployment::run(const QString &program, const QStringList &arguments,
                         const QProcessEnvironment &environment, QByteArray *output)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The event loop runs meanwhile: the provider answers in this thread.
    if (!process.waitForStarted()
        || !QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; },
                            240000)) {
        // After 240000 ms, four minutes, a child still running is killed by QProcess's destructor
        // on return.
        qWarning().noquote() << program << arguments.join(u' ') << "did not finish";
        return false;
    }
    const QByteArray printed = process.readAll();
    if (output)
        *output = printed;
    // exitCode() means nothing after a crash, so the exit status is tested first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(u' ') << "failed:\n" << printed;
        return false;
    }
    return true;
}

void tst_Deployment::deployedApplicationRuns()
{
    const QString cmake = QStringLiteral(HV_CMAKE_COMMAND);
    const QString prefix = m_dir.filePath(u"prefix"_s);
    const QString build = m_dir.filePath(u"build"_s);
    const QString deployed = m_dir.filePath(u"deployed"_s);

    QVERIFY(run(cmake, { u"--install"_s, QStringLiteral(HV_BUILD_DIR), u"--prefix"_s, prefix }));
    // The install prefix is fixed at configure time, so the later --install needs no --prefix.
    QVERIFY(run(cmake,
                { u"-S"_s, QStringLiteral(HV_DEPLOYED_APP_DIR), u"-B"_s, build, u"-G"_s,
                  QStringLiteral(HV_CMAKE_GENERATOR), u"-DCMAKE_PREFIX_PATH="_s + prefix,
                  u"-DCMAKE_INSTALL_PREFIX="_s + deployed }));
    QVERIFY(run(cmake, { u"--build"_s, build }));
    QVERIFY(run(cmake, { u"--install"_s, build }));

    // The module, whole, in the deployed tree.
    const QDir deployedTree(deployed);
    for (const QString &file : { u"bin/Halvane/Authentication/qmldir"_s,
                                 u"bin/Halvane/Authentication/libHVAuthentication_qml_plugin.so"_s,
                                 u"bin/Halvane/Authentication/HVAuthentication.qmltypes"_s,
                                 u"lib/libHVAuthentication.so.1"_s, u"bin/deployedconsumer"_s }) {
        QVERIFY2(QFileInfo::exists(deployedTree.filePath(file)), qPrintable(file));
    }

    // Run from the deployed tree with no help from the environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Any of these could lead the program to a copy outside the deployed tree and hide an
    // incomplete deployment.
    for (const QString &name :
         { u"QML_IMPORT_PATH"_s, u"QML2_IMPORT_PATH"_s, u"LD_LIBRARY_PATH"_s, u"QT_PLUGIN_PATH"_s })
        environment.remove(name);
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    QByteArray output;
    QVERIFY(run(deployedTree.filePath(u"bin/deployedconsumer"_s),
                { QString::number(m_provider.proxyPort()), m_dir.filePath(u"ca.pem"_s),
                  u"https://app.example/callback#token_type=Bearer&access_token="_s
                          + QLatin1StringView(acceptedToken) },
                environment, &output));
    // The name ada is not among the arguments; it stands in the profile answer set in
    // initTestCase().
    QVERIFY2(output.contains("signed in as ada"), output.constData());
}

HV_TEST_GUILESS_MAIN(tst_Deployment)

#include "tst_deployment.moc"
