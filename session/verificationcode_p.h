// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_VERIFICATIONCODE_P_H
#define HV_VERIFICATIONCODE_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include <QtCore/qbitarray.h>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/qquickpainteditem.h>

namespace Hv {

// A QR code of text, for a phone to read: dark modules on light, with the
// quiet zone of four modules around them that readers need, each module a
// whole number of device pixels, so that it stays sharp at any size. The
// symbol is made by libqrencode, at error correction level M.
class VerificationCode : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged FINAL)
    Q_PROPERTY(int modules READ modules NOTIFY textChanged FINAL)

public:
    explicit VerificationCode(QQuickItem *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    // Modules on a side, without the quiet zone; 0 where there is no code.
    int modules() const { return m_width; }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void textChanged(const QString &text);

private:
    QString m_text;
    int m_width = 0;
    QBitArray m_dark;
};

} // namespace Hv

#endif // HV_VERIFICATIONCODE_P_H
