// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_SESSIONLOGGING_P_H
#define HV_SESSIONLOGGING_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include <QtCore/qloggingcategory.h>

namespace Hv {

// The library's own category: what went wrong, never a secret.
Q_DECLARE_LOGGING_CATEGORY(HV_SESSION)

} // namespace Hv

#endif // HV_SESSIONLOGGING_P_H
