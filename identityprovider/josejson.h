// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// Qt's JSON objects as Jansson's, which libjose takes and gives, and back.

#ifndef HV_LOCAL_JOSEJSON_H
#define HV_LOCAL_JOSEJSON_H

#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>

// A C library whose headers declare no C linkage of their own.
extern "C" {
#include <jose/jose.h>
}

#include <cstdlib>
#include <memory>

namespace Hv::Local {

struct JsonReleaser
{
    void operator()(json_t *json) const { json_decref(json); }
};
using Json = std::unique_ptr<json_t, JsonReleaser>;

inline Json toJansson(const QJsonObject &object)
{
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return Json(json_loadb(text.constData(), size_t(text.size()), 0, nullptr));
}

inline QJsonObject fromJansson(const json_t *json)
{
    char *text = json_dumps(json, JSON_COMPACT);
    if (!text)
        return {};
    const QJsonObject object = QJsonDocument::fromJson(QByteArray(text)).object();
    std::free(text);
    return object;
}

} // namespace Hv::Local

#endif // HV_LOCAL_JOSEJSON_H
