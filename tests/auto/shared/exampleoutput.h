// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HVTEST_EXAMPLEOUTPUT_H
#define HVTEST_EXAMPLEOUTPUT_H

#include <QtCore/qbytearray.h>
#include <QtCore/qmap.h>
#include <QtCore/qprocess.h>
#include <QtCore/qset.h>
#include <QtCore/qstring.h>
#include <QtGui/qimage.h>

#include <unistd.h>

// What the tests of the sign-in example share: how it is started headless,
// and how what it printed and saved is read.
namespace HvTest {

using ShownTexts = QMap<QString, QString>;

// The "shown NAME: TEXT" lines of the last step the example printed.
inline ShownTexts lastShownTexts(const QByteArray &output)
{
    ShownTexts shown;
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("== step"))
            shown.clear();
        if (!line.startsWith("shown "))
            continue;
        const QString text = QString::fromUtf8(line.mid(6));
        const qsizetype colon = text.indexOf(QLatin1StringView(": "));
        shown.insert(text.left(colon), text.mid(colon + 2));
    }
    return shown;
}

// What the window shows when nobody is signed in.
inline ShownTexts signedOutTexts()
{
    return { { QStringLiteral("status"), QStringLiteral("Signed out") },
             { QStringLiteral("name"), QString() },
             { QStringLiteral("analyticsId"), QString() },
             { QStringLiteral("token"), QStringLiteral("none") } };
}

inline ShownTexts withShown(ShownTexts texts, const QString &name, const QString &value)
{
    texts.insert(name, value);
    return texts;
}

// A screenshot of an empty window has a handful of colours at most.
inline bool isBlank(const QImage &image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4)
            colours.insert(image.pixel(x, y));
    }
    return colours.size() <= 8;
}

// The environment of the example: its QML module, and Qt WebEngine's
// Chromium without a GPU (and without its sandbox, which does not run as
// root; a user keeps it).
inline QProcessEnvironment exampleEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QML_IMPORT_PATH"), QStringLiteral(HV_QML_IMPORT_DIR));
    environment.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"),
                       geteuid() == 0 ? QStringLiteral("--disable-gpu --no-sandbox")
                                      : QStringLiteral("--disable-gpu"));
    return environment;
}

} // namespace HvTest

#endif // HVTEST_EXAMPLEOUTPUT_H
