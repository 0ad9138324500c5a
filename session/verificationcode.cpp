// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "verificationcode_p.h"

#include <QtGui/qpainter.h>
#include <QtQml/qqmlinfo.h>
#include <QtQuick/qquickwindow.h>

#include <qrencode.h>

#include <cmath>
#include <memory>

namespace Hv {

namespace {

// ISO/IEC 18004 asks for four light modules around the symbol.
constexpr int quietZone = 4;

struct CodeDeleter
{
    void operator()(QRcode *code) const { QRcode_free(code); }
};

} // namespace

VerificationCode::VerificationCode(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    setFillColor(Qt::white);
    setImplicitSize(200, 200);
}

void VerificationCode::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    m_width = 0;
    m_dark.clear();
    if (!text.isEmpty()) {
        const QByteArray data = text.toUtf8();
        const std::unique_ptr<QRcode, CodeDeleter> code(QRcode_encodeData(
                int(data.size()), reinterpret_cast<const unsigned char *>(data.constData()), 0,
                QR_ECLEVEL_M));
        if (code) {
            m_width = code->width;
            m_dark.resize(m_width * m_width);
            // The lowest bit of each byte says whether the module is dark.
            for (int i = 0; i < m_width * m_width; ++i)
                m_dark.setBit(i, code->data[i] & 1);
        } else {
            qmlWarning(this) << "VerificationCode: no QR code holds a text of " << data.size()
                             << " bytes";
        }
    }
    update();
    Q_EMIT textChanged(text);
}

void VerificationCode::paint(QPainter *painter)
{
    if (m_width == 0)
        return;
    // In device pixels, so that every module covers whole pixels.
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const int side = int(std::floor(std::min(width(), height()) * ratio));
    const int total = m_width + 2 * quietZone;
    const int module = side / total;
    if (module < 1) {
        qmlWarning(this) << "VerificationCode: " << side << " pixels are too few for a QR code of "
                         << total << " modules";
        return;
    }
    painter->save();
    painter->scale(1 / ratio, 1 / ratio);
    const int left = (int(std::floor(width() * ratio)) - module * total) / 2 + quietZone * module;
    const int top = (int(std::floor(height() * ratio)) - module * total) / 2 + quietZone * module;
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::black);
    for (int y = 0; y < m_width; ++y) {
        for (int x = 0; x < m_width; ++x) {
            if (m_dark.testBit(y * m_width + x))
                painter->drawRect(left + x * module, top + y * module, module, module);
        }
    }
    painter->restore();
}

} // namespace Hv
