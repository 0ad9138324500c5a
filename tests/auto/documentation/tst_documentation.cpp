// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The built reference documents everything that the type shows QML and the
// meta-object system, and it opens as Qt Creator opens it: Qt's help engine
// reads the compressed help file, knows its namespace, and finds the pages
// that F1 on a type or a member leads to.

#include <HVAuthentication/authenticationstate.h>

#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qmetaobject.h>
#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qset.h>
#include <QtCore/qtemporarydir.h>
#include <QtCore/qxmlstream.h>
#include <QtHelp/qhelpengine.h>
#include <QtHelp/qhelplink.h>
#include <QtTest/qtest.h>

using namespace Qt::StringLiterals;

// Checks the built reference in three shapes: the XML index, the compressed help file and the
// folder of HTML pages, whose paths reach the code as HV_ macros. The data functions draw their
// rows from the type's meta-object and from the pages on disk, so a new property or page gets a
// row without an edit here. The keyword and footer tests register the help file in collections
// inside one shared temporary directory, where later rows find it already registered. The last
// test gathers the printed include lines and gives them to a compiler.
class tst_Documentation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test drops this setting at the end of a test function, so it is renewed in init(), which
    // runs before each function and data row.
    void init() { QTest::failOnWarning(); }
    void everyMemberIsDocumented_data();
    void everyMemberIsDocumented();
    void namespaceOfTheHelpFile();
    void keywords_data();
    void keywords();
    void footerNamesThisProject_data();
    void footerNamesThisProject();
    void printedIncludeLinesCompile();

private:
    // Holds both help collections and the generated includes.cpp. It lives as long as the test
    // object, so a collection outlasts the row that created it.
    QTemporaryDir m_dir;
};

namespace {

// The full names of what the index says is documented.
QSet<QString> documentedNames()
{
    // An empty set also stands for an index that can't be opened; the caller checks for it.
    QSet<QString> names;
    QFile file(QStringLiteral(HV_DOC_INDEX_FILE));
    if (!file.open(QIODevice::ReadOnly))
        return names;
    QXmlStreamReader xml(&file);
    // readNextStartElement() also returns false at an end tag, so atEnd() decides when to stop.
    // That way the loop walks nested elements at any depth, and a parse error ends it with the
    // names found so far.
    while (xml.readNextStartElement() || !xml.atEnd()) {
        if (!xml.isStartElement())
            continue;
        const QXmlStreamAttributes attributes = xml.attributes();
        // An element without the attribute yields an empty view and is skipped like an
        // undocumented one.
        if (attributes.value(u"documented") != u"true")
            continue;
        // Global functions have a name only.
        names.insert(attributes.hasAttribute(u"fullname") ? attributes.value(u"fullname").toString()
                                                          : attributes.value(u"name").toString());
    }
    return names;
}

} // namespace

void tst_Documentation::everyMemberIsDocumented_data()
{
    QTest::addColumn<QString>("name");

    const QMetaObject &type = Hv::AuthenticationState::staticMetaObject;
    const auto qml = [](const char *member) -> QString {
        return "Halvane.Authentication.AuthenticationState."_L1 + QLatin1StringView(member);
    };
    const auto cpp = [](const char *member) -> QString {
        return "Hv::AuthenticationState::"_L1 + QLatin1StringView(member);
    };
    QTest::newRow("Hv::AuthenticationState") << u"Hv::AuthenticationState"_s;
    QTest::newRow("AuthenticationState") << u"Halvane.Authentication.AuthenticationState"_s;
    // Starting at the offset leaves out what QObject itself declares, such as objectName.
    for (int i = type.propertyOffset(); i < type.propertyCount(); ++i) {
        const char *name = type.property(i).name();
        QTest::addRow("property %s", name) << cpp(name);
        QTest::addRow("QML property %s", name) << qml(name);
    }
    QSet<QByteArray> notifiers;
    for (int i = type.propertyOffset(); i < type.propertyCount(); ++i)
        notifiers.insert(type.property(i).notifySignal().name());
    for (int i = type.methodOffset(); i < type.methodCount(); ++i) {
        const QMetaMethod method = type.method(i);
        const QByteArray name = method.name();
        QTest::addRow("member %s", name.constData()) << cpp(name.constData());
        // A property's own notifier is documented with the property.
        const bool ownNotifier = method.methodType() == QMetaMethod::Signal
                && type.indexOfProperty(name.chopped(qstrlen("Changed")).constData()) != -1;
        // With a property accessToken, the signal accessTokenChanged gets the C++ row above but no
        // QML row.
        if (!ownNotifier)
            QTest::addRow("QML member %s", name.constData()) << qml(name.constData());
    }
    const QMetaEnum tokenTypes = QMetaEnum::fromType<Hv::Authentication::AccessTokenType>();
    QTest::newRow("the token types")
            << QString::fromLatin1(tokenTypes.scope() + "::"_ba + tokenTypes.enumName());
    QTest::newRow("HV_AUTHENTICATION()") << u"HV_AUTHENTICATION"_s;
}

void tst_Documentation::everyMemberIsDocumented()
{
    QFETCH(QString, name);
    // Static, so the index is parsed for the first row and shared by the rest.
    static const QSet<QString> documented = documentedNames();
    // Tells an absent or unreadable index, reported by its path, from a member that lacks
    // documentation.
    QVERIFY2(!documented.isEmpty(), HV_DOC_INDEX_FILE);
    QVERIFY2(documented.contains(name), qPrintable(name));
}

void tst_Documentation::namespaceOfTheHelpFile()
{
    // Without this check a missing file would show up as a puzzling mismatch with an empty
    // namespace.
    QVERIFY2(QFileInfo::exists(QStringLiteral(HV_QCH_FILE)), HV_QCH_FILE);
    QCOMPARE(QHelpEngineCore::namespaceName(QStringLiteral(HV_QCH_FILE)),
             u"org.halvane.hvauthentication.100"_s);
}

void tst_Documentation::keywords_data()
{
    QTest::addColumn<bool>("identifier"); // Qt Creator's F1 asks by identifier
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("page");

    const QString qmlPage = u"qml-halvane-authentication-authenticationstate.html"_s;
    const QString cppPage = u"hv-authenticationstate.html"_s;
    // The same keyword has two rows because it leads to two pages; keywords() asks whether the
    // wanted page is among the links, not whether it is the sole one.
    QTest::newRow("keyword of the QML type") << false << u"AuthenticationState"_s << qmlPage;
    QTest::newRow("keyword of the C++ class") << false << u"AuthenticationState"_s << cppPage;
    QTest::newRow("the QML type in its module")
            << true << u"QML.Halvane.Authentication1.AuthenticationState"_s << qmlPage;
    QTest::newRow("the C++ class") << true << u"Hv::AuthenticationState"_s << cppPage;
    QTest::newRow("a C++ setter") << false << u"setAccessToken"_s << cppPage;
    QTest::newRow("the logging category") << true << u"HV_AUTHENTICATION"_s << cppPage;
}

void tst_Documentation::keywords()
{
    QFETCH(bool, identifier);
    QFETCH(QString, name);
    QFETCH(QString, page);

    QVERIFY(m_dir.isValid());
    QHelpEngineCore engine(m_dir.filePath(u"collection.qhc"_s));
    // Must come before setupData(), since the collection file is created there and written to by
    // the registration below.
    engine.setReadOnly(false);
    QVERIFY2(engine.setupData(), qPrintable(engine.error()));
    const QString ns = QHelpEngineCore::namespaceName(QStringLiteral(HV_QCH_FILE));
    // The collection file remembers its registrations between rows, and registering the same
    // namespace a second time fails.
    if (!engine.registeredDocumentations().contains(ns))
        QVERIFY2(engine.registerDocumentation(QStringLiteral(HV_QCH_FILE)),
                 qPrintable(engine.error()));

    const QList<QHelpLink> links
            = identifier ? engine.documentsForIdentifier(name) : engine.documentsForKeyword(name);
    // Filled in step with links, so a position in pages is also the position of its link.
    QStringList pages;
    for (const QHelpLink &link : links) {
        QCOMPARE(link.url.scheme(), u"qthelp"_s);
        QCOMPARE(link.url.host(), ns);
        pages.append(link.url.fileName());
    }
    QVERIFY2(pages.contains(page), qPrintable(name + u": "_s + pages.join(u", "_s)));
    // The page itself is in the file, not only its name.
    const QUrl url = links.at(pages.indexOf(page)).url;
    // fileData() returns no bytes for a page that isn't in the file, so this catches that case
    // too.
    QVERIFY(engine.fileData(url).contains("<html"));
}

namespace {

QStringList htmlPages()
{
    // Gives bare file names, which callers join to the directory again. A missing directory gives
    // an empty list, so callers need a check of their own.
    return QDir(QStringLiteral(HV_DOC_HTML_DIR)).entryList({ u"*.html"_s }, QDir::Files);
}

} // namespace

void tst_Documentation::footerNamesThisProject_data()
{
    QTest::addColumn<bool>("fromHelpFile");
    QTest::addColumn<QString>("page");

    const QStringList pages = htmlPages();
    // Fails here when there are no pages, because the loop below would otherwise add no rows and
    // nothing would be checked.
    QVERIFY(!pages.isEmpty());
    for (const QString &page : pages) {
        QTest::addRow("%s", qPrintable(page)) << false << page;
        QTest::addRow("%s in the help file", qPrintable(page)) << true << page;
    }
}

// Every page, in the HTML and in the help file, names this project and the
// licence of its documentation, and no other project's.
void tst_Documentation::footerNamesThisProject()
{
    QFETCH(bool, fromHelpFile);
    QFETCH(QString, page);

    QByteArray html;
    if (fromHelpFile) {
        // A separate collection from the one in keywords(), so either test can run alone.
        QHelpEngineCore engine(m_dir.filePath(u"footer.qhc"_s));
        engine.setReadOnly(false);
        QVERIFY2(engine.setupData(), qPrintable(engine.error()));
        const QString ns = QHelpEngineCore::namespaceName(QStringLiteral(HV_QCH_FILE));
        if (!engine.registeredDocumentations().contains(ns))
            QVERIFY(engine.registerDocumentation(QStringLiteral(HV_QCH_FILE)));
        // The path is the virtual folder and then the page, such as
        // /hvauthentication/hv-authenticationstate.html. An unknown page gives empty bytes and
        // fails at the footer search.
        html = engine.fileData(QUrl("qthelp://"_L1 + ns + "/hvauthentication/"_L1 + page));
    } else {
        QFile file(QDir(QStringLiteral(HV_DOC_HTML_DIR)).filePath(page));
        QVERIFY(file.open(QIODevice::ReadOnly));
        html = file.readAll();
    }
    const qsizetype footer = html.indexOf("<div class=\"footer\">");
    // Has to precede sliced(), which needs a valid position.
    QVERIFY2(footer >= 0, qPrintable(page));
    const QByteArray text = html.sliced(footer);
    QVERIFY(text.contains("2026 The HVAuthentication developers."));
    QVERIFY(text.contains("BSD 3-Clause License (SPDX-License-Identifier: BSD-3-Clause)"));
    // Searches the whole page, unlike the two checks above, which look from the footer on.
    for (const char *foreign : { "Qt Company", "Free Documentation", "trademark" })
        QVERIFY2(!html.contains(foreign), foreign);
}

// Each include line that the reference prints names an installed header: a
// file that includes them all compiles.
void tst_Documentation::printedIncludeLinesCompile()
{
    // The angle brackets are entities in the HTML. The capture stops at the next ampersand, so it
    // holds the header's path alone.
    static const QRegularExpression includeLine(u"#include &lt;([^&]+)&gt;"_s);
    QSet<QString> headers;
    for (const QString &page : htmlPages()) {
        QFile file(QDir(QStringLiteral(HV_DOC_HTML_DIR)).filePath(page));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(file.readAll());
        for (const QRegularExpressionMatch &match : includeLine.globalMatch(html))
            headers.insert(match.captured(1));
    }
    // Without any headers the generated source would compile and the test would pass without
    // checking a thing.
    QVERIFY(!headers.isEmpty());
    QFile source(m_dir.filePath(u"includes.cpp"_s));
    QVERIFY(source.open(QIODevice::WriteOnly));
    for (const QString &header : std::as_const(headers))
        source.write("#include <" + header.toUtf8() + ">\n");
    source.write("int main() { return 0; }\n");
    // Flushes the text to disk before the compiler reads it.
    source.close();

    // With -fsyntax-only nothing is linked, so the library's headers suffice.
    QStringList arguments = { u"-std=c++17"_s, u"-fPIC"_s, u"-fsyntax-only"_s };
    QFile includeDirs(QStringLiteral(HV_CONSUMER_INCLUDE_DIRS_FILE));
    QVERIFY(includeDirs.open(QIODevice::ReadOnly | QIODevice::Text));
    for (const QByteArray &dir : includeDirs.readAll().split('\n')) {
        // The file has one directory on a line, and a final line break leaves an empty last entry.
        // That would become a bare -I, which takes the next argument, here the source file, as its
        // directory.
        if (!dir.isEmpty())
            arguments.append("-I"_L1 + QString::fromUtf8(dir));
    }
    arguments.append(source.fileName());
    QProcess compiler;
    // Puts the compiler's error output into what readAll() returns for the failure message.
    compiler.setProcessChannelMode(QProcess::MergedChannels);
    compiler.start(QStringLiteral(HV_CXX_COMPILER), arguments);
    // Also false when the compiler could not be started.
    QVERIFY(compiler.waitForFinished(60000));
    QVERIFY2(compiler.exitCode() == 0,
             qPrintable(QStringList(headers.values()).join(u", "_s) + u"\n"_s
                        + QString::fromUtf8(compiler.readAll())));
}

QTEST_GUILESS_MAIN(tst_Documentation)

#include "tst_documentation.moc"
