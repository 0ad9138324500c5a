// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// This test is not linked to the library: it loads it by hand, in a process
// without a QML engine, to see what loading and unloading do by themselves.

#include "outboundguard.h"

#include <QtCore/qfile.h>
#include <QtCore/qloggingcategory.h>
#include <QtTest/qtest.h>

#include <dlfcn.h>

using namespace Qt::StringLiterals;

namespace {

const QString qmldirPath = u":/qt-project.org/imports/Halvane/Authentication/qmldir"_s;

class Library
{
public:
    Library() : m_handle(dlopen(HV_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL)) { }
    ~Library() { close(); }
    bool isLoaded() const { return m_handle; }
    void *symbol(const char *name) const { return dlsym(m_handle, name); }
    bool close()
    {
        const bool closed = !m_handle || dlclose(m_handle) == 0;
        m_handle = nullptr;
        return closed;
    }

private:
    void *m_handle;
};

bool libraryIsMapped()
{
    QFile maps(u"/proc/self/maps"_s);
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/libHVAuthentication.so");
}

} // namespace

class tst_LibraryLoad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { QTest::failOnWarning(); }
    void loadRegistersOnlyTheQmldir();
};

void tst_LibraryLoad::loadRegistersOnlyTheQmldir()
{
    QVERIFY(!libraryIsMapped());
    QVERIFY(!QFile::exists(qmldirPath));

    Library library;
    QVERIFY2(library.isLoaded(), dlerror());

    QFile qmldir(qmldirPath);
    QVERIFY(qmldir.open(QIODevice::ReadOnly));
    QVERIFY(qmldir.readAll().startsWith("module Halvane.Authentication\r\n"));
    qmldir.close();

    // Loading builds no instance.
    auto instance = static_cast<void **>(
            library.symbol("_ZN2Hv19AuthenticationState19s_singletonInstanceE"));
    QVERIFY(instance);
    QCOMPARE(*instance, nullptr);
    QVERIFY(library.symbol("_Z41qml_register_types_Halvane_Authenticationv"));

    // The logging category: created on first use, the same object each time.
    using CategoryAccessor = const QLoggingCategory &(*)();
    const auto category
            = reinterpret_cast<CategoryAccessor>(library.symbol("_Z17HV_AUTHENTICATIONv"));
    QVERIFY(category);
    QCOMPARE(&category(), &category());
    QCOMPARE(category().categoryName(), "hv.auth");
    QVERIFY(category().isWarningEnabled());
    QVERIFY(category().isCriticalEnabled());
    QVERIFY(!category().isInfoEnabled());
    QVERIFY(!category().isDebugEnabled());

    QVERIFY(library.close());
    QVERIFY(!libraryIsMapped());
    QVERIFY(!QFile::exists(qmldirPath));
}

HV_TEST_GUILESS_MAIN(tst_LibraryLoad)

#include "tst_libraryload.moc"
