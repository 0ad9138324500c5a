// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#ifndef HV_DEVICEAUTHORIZATION_P_H
#define HV_DEVICEAUTHORIZATION_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the HVAuthentication API. It may change from
// version to version without notice, or even be removed.
//

#include "providerrequest_p.h"
#include "tokenrequest_p.h"

#include <QtCore/qdatetime.h>
#include <QtCore/qobject.h>
#include <QtCore/qtimer.h>
#include <QtCore/qurl.h>

#include <chrono>

namespace Hv {

// The device authorization grant (RFC 8628) from the device's side: asks the
// device authorization endpoint for a code (section 3.1), then polls the
// token endpoint (section 3.4) at the interval, 5 s longer after each
// slow_down (section 3.5), until the person approves or denies on another
// device, or the code expires. Deleting it stops the polling.
class DeviceAuthorization : public QObject
{
    Q_OBJECT

public:
    DeviceAuthorization(ProviderRequests *requests, QObject *parent);

    void start(const QUrl &deviceEndpoint, const QUrl &tokenEndpoint, const QString &clientId,
               const QString &scope);

    // What the person needs: empty until the endpoint has answered with a
    // usable code.
    struct Code
    {
        QString userCode;
        QUrl verificationUri;
        QUrl verificationUriComplete;
        QDateTime expiresAt;
    };
    const Code &code() const { return m_code; }

    enum class Outcome {
        Granted,
        Denied, // access_denied
        Expired, // expired_token, or the code's time is up
        Refused, // another error, or an answer without a code
        Unreachable, // the device authorization endpoint gave no answer
    };

Q_SIGNALS:
    // The code to show, once the endpoint has answered.
    void codeIssued();
    void finished(Hv::DeviceAuthorization::Outcome outcome, const Hv::TokenAnswer &tokens);

private:
    void codeAnswered(const ProviderAnswer &answer);
    void pollIn(std::chrono::milliseconds wait);
    void poll();
    void polled(const ProviderAnswer &answer);
    void finish(Outcome outcome, const TokenAnswer &tokens = {});

    ProviderRequests *m_requests;
    QUrl m_tokenEndpoint;
    QString m_clientId;
    // A secret: in memory only.
    QString m_deviceCode;
    Code m_code;
    std::chrono::seconds m_interval{ 5 };
    // After a poll without an answer, the next one waits twice as long.
    std::chrono::seconds m_backoff{ 0 };
    QTimer m_timer;
};

} // namespace Hv

#endif // HV_DEVICEAUTHORIZATION_P_H
