// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_SECRETSERVICE_P_H
#define HV_SECRETSERVICE_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include <QtCore/qobject.h>
#include <QtCore/qstring.h>

#include <functional>

namespace Hv::SecretService {

// Whether the freedesktop.org Secret Service holds QtKeychain's entry for
// service and key in a locked collection only. QtKeychain reports such an
// entry as not found where the store cannot show its unlock prompt; the
// Secret Service's SearchItems lists locked items without unlocking them.
// Calls done on context's thread, with false where no Secret Service
// answers, unless context is gone by then.
void isEntryLocked(const QString &service, const QString &key, QObject *context,
                   std::function<void(bool locked)> done);

} // namespace Hv::SecretService

#endif // HV_SECRETSERVICE_P_H
