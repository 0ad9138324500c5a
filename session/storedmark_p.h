// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_STOREDMARK_P_H
#define HV_STOREDMARK_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include <QtCore/qstring.h>

namespace Hv {

// Whether the secret store holds a sign-in for an entry's key, known before
// the store has been read: an empty file in the user's cache directory,
// named by a hash of the key, beside the refresh locks. It holds nothing of
// the sign-in. A restore that finds it opens the identity API's connection
// while the store is read; a mark that is wrong costs a connection or a
// round trip, never a sign-in.
class StoredMark
{
public:
    static bool isSet(const QString &key);
    static void set(const QString &key, bool stored);
};

} // namespace Hv

#endif // HV_STOREDMARK_P_H
