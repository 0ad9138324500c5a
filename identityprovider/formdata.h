// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_LOCAL_FORMDATA_H
#define HV_LOCAL_FORMDATA_H

#include <QtCore/qbytearray.h>
#include <QtCore/qlist.h>
#include <QtCore/qstring.h>

#include <utility>

namespace Hv::Local {

using FormItems = QList<std::pair<QString, QString>>;

// application/x-www-form-urlencoded (RFC 6749, appendix B), as a form body
// or an authorization request's query: "+" is a space.
FormItems parseForm(const QByteArray &body);
// The first value of name, or a null string.
QString formValue(const FormItems &items, QStringView name);
// Every value percent-encoded: a space is %20, a plus %2B.
QByteArray formEncode(const FormItems &items);

// Random bytes from the system's generator, in URL-safe base64.
QByteArray randomHandle(int bytes);
// What the server keeps of a token it issued: its SHA-256, so that neither
// its memory nor its saved state holds a token that would work.
QByteArray tokenDigest(QStringView token);

} // namespace Hv::Local

#endif // HV_LOCAL_FORMDATA_H
