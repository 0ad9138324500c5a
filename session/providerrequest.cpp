// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

#include "providerrequest_p.h"

#include <QtCore/qpointer.h>
#include <QtCore/qtimer.h>
#include <QtNetwork/qhostaddress.h>
#include <QtNetwork/qnetworkaccessmanager.h>
#include <QtNetwork/qnetworkreply.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace Hv {

// Sends HTTP requests through the QNetworkAccessManager it is given and turns the way each
// transfer ends into a ProviderAnswer. The public senders build a request and meet in the private
// send(), which sets the redirect and timeout rules and connects slots to the reply. Those slots
// share one Reading: some fill it or cut the transfer short, and the finished slot derives the
// outcome from it. isAllowedEndpoint stands apart, as a check for callers to make before they
// send.
bool ProviderRequests::isAllowedEndpoint(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == "https"_L1)
        return true;
    if (url.scheme() != "http"_L1)
        return false;
    const QHostAddress address(url.host());
    return url.host() == "localhost"_L1 || (!address.isNull() && address.isLoopback());
}

void ProviderRequests::send(const QUrl &url, const std::optional<QByteArray> &form,
                            QObject *context, std::function<void(const ProviderAnswer &)> done)
{
    send(QNetworkRequest(url), form, context, std::move(done));
}

void ProviderRequests::sendWithToken(const QUrl &url, const QString &accessToken, QObject *context,
                                     std::function<void(const ProviderAnswer &)> done)
{
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + accessToken.toUtf8());
    send(request, std::nullopt, context, std::move(done));
}

void ProviderRequests::send(QNetworkRequest request, const std::optional<QByteArray> &form,
                            QObject *context, std::function<void(const ProviderAnswer &)> done)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(m_timeout);
    QNetworkReply *reply;
    // An empty form still makes a POST; only nullopt makes a GET.
    if (form) {
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          "application/x-www-form-urlencoded"_ba);
        reply = m_manager->post(request, *form);
    } else {
        reply = m_manager->get(request);
    }
    ++m_pending;

    struct Reading
    {
        QByteArray body;
        bool tooLarge = false;
        bool tooLate = false;
    };
    auto reading = std::make_shared<Reading>();
    // The transfer timeout starts again with every byte: an answer that
    // drips would hold a sign-in for ever without a bound on the whole.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply, reading] {
        reading->tooLate = true;
        reply->abort();
    });
    // With 30000 ms, an answer that sends a byte every 10 s keeps restarting the transfer timeout,
    // but ends here after 30 s.
    deadline->start(m_timeout);
    auto readSome = [reply, reading] {
        if (reading->tooLarge || !reply->isOpen())
            return;
        // Checked before reading, so body never grows past the bound: 1000000 bytes held and 50000
        // waiting are over 1048576, while exactly 1048576 pass.
        if (reading->body.size() + reply->bytesAvailable() > maxAnswerSize) {
            // Set before abort(), which emits finished(): that slot calls readSome again and needs
            // the flag to choose the outcome.
            reading->tooLarge = true;
            reply->abort();
            return;
        }
        reading->body += reply->readAll();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, reading] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxAnswerSize && !reading->tooLarge) {
            reading->tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, readSome);
    // The receiver is the reply, not context: tied to context, the slot would vanish with it,
    // leaving m_pending too high and the reply undeleted. The QPointer holds back done alone.
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [this, reply, reading, readSome, context = QPointer<QObject>(context),
                      done = std::move(done)] {
                         --m_pending;
                         reply->deleteLater();
                         // Takes what is left after the last readyRead. This may still set
                         // tooLarge, so it comes before the outcome is chosen.
                         readSome();
                         ProviderAnswer answer;
                         const QVariant status
                                 = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                         answer.httpStatus = status.toInt();
                         // The flags go ahead of the status: a transfer aborted after its headers
                         // may still carry 200 and would pass for Answered. A 404 is Answered too,
                         // for the caller to judge by httpStatus.
                         if (reading->tooLarge)
                             answer.outcome = ProviderAnswer::Outcome::TooLarge;
                         else if (!status.isValid() || reading->tooLate)
                             answer.outcome = ProviderAnswer::Outcome::Unreachable;
                         else if (answer.httpStatus >= 300 && answer.httpStatus < 400)
                             answer.outcome = ProviderAnswer::Outcome::Redirected;
                         else
                             answer.outcome = ProviderAnswer::Outcome::Answered;
                         answer.body = std::move(reading->body);
                         answer.cacheControl = reply->rawHeader("Cache-Control");
                         answer.contentType = reply->rawHeader("Content-Type");
                         if (context)
                             done(answer);
                     });
}

} // namespace Hv
