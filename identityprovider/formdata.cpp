// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "formdata.h"

#include <QtCore/qcryptographichash.h>
#include <QtCore/qrandom.h>
#include <QtCore/qurl.h>

namespace Hv::Local {

// Converts between form text and a list of pairs that keeps the order and any duplicates, from
// which formValue picks the first match. The two helpers at the end make random handles and the
// digests under which tokens are remembered.
FormItems parseForm(const QByteArray &body)
{
    FormItems items;
    for (const QByteArray &item : body.split('&')) {
        if (item.isEmpty())
            continue;
        // Only the first "=" divides: "a=b=c" gives "a" and "b=c". An item without one becomes a
        // name with a null value.
        const qsizetype equals = item.indexOf('=');
        // The plus signs go first; after percent-decoding, a real plus sent as %2B would turn into
        // a space too.
        auto decode = [](QByteArray text) {
            return QString::fromUtf8(QByteArray::fromPercentEncoding(text.replace('+', ' ')));
        };
        items.append({ decode(item.left(equals < 0 ? item.size() : equals)),
                       equals < 0 ? QString() : decode(item.mid(equals + 1)) });
    }
    return items;
}

QString formValue(const FormItems &items, QStringView name)
{
    for (const auto &[key, value] : items) {
        if (key == name)
            return value;
    }
    return QString();
}

QByteArray formEncode(const FormItems &items)
{
    QByteArray encoded;
    for (const auto &[key, value] : items) {
        if (!encoded.isEmpty())
            encoded += '&';
        encoded += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    return encoded;
}

QByteArray tokenDigest(QStringView token)
{
    // The result is the 32 raw bytes, not hexadecimal text.
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
}

QByteArray randomHandle(int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(data.begin(), data.end());
    // This alphabet needs no escaping in a URL or a form. 32 bytes give 43 characters.
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace Hv::Local
