// Copyright (C) 2026 The HVAuthentication developers
// SPDX-License-Identifier: BSD-3-Clause

// The REST API's own HTTP/1.1 server, written for the faults it scripts: a
// keep-alive connection that answers one request at a time, late, held, or
// cut off before the headers or in the body.

#include "identityprovider_p.h"

#include <QtCore/qpointer.h>
#include <QtCore/qtimer.h>
#include <QtNetwork/qsslsocket.h>

using namespace Qt::StringLiterals;

namespace Hv::Local {

namespace {

// Takes each TLS connection through a loop: readRequest gathers bytes until a head is complete,
// serve looks up the scripted response, and the answer, once sent, calls readRequest again for
// what came in meanwhile. The loop's state lives on the socket as two properties: hvBuffer holds
// bytes not yet parsed, and hvBusy is set while an answer is due. A faulty head or an oversized
// one aborts the connection without a response.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool hasHeader(const HeaderList &headers, QByteArrayView name)
{
    return std::any_of(headers.cbegin(), headers.cend(), [name](const auto &header) {
        return header.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

// Parses one request head ("GET /path HTTP/1.1" and its header lines).
bool parseRequestHead(QByteArrayView head, RecordedRequest *request)
{
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() takes off.
    const QList<QByteArray> lines = head.toByteArray().split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // Exactly three parts: a doubled space gives an empty fourth one, and the request is refused.
    if (requestLine.size() != 3)
        return false;
    request->method = requestLine.at(0);
    request->path = requestLine.at(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        request->headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
    }
    return true;
}

} // namespace

void IdentityProvider::acceptTlsConnection(QSslSocket *socket)
{
    ++m_tlsConnections;
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { readRequest(socket); });
}

void IdentityProvider::readRequest(QSslSocket *socket)
{
    // One request at a time: a delayed answer holds the next one back.
    if (socket->property("hvBusy").toBool())
        return;
    // While an answer is due the function returns before this point, so later bytes wait in the
    // socket's own buffer.
    const QByteArray buffer = socket->property("hvBuffer").toByteArray() + socket->readAll();
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (buffer.size() > maximumHeaderSize)
            socket->abort();
        else
            socket->setProperty("hvBuffer", buffer);
        return;
    }
    RecordedRequest request;
    if (!parseRequestHead(QByteArrayView(buffer).first(headEnd), &request)) {
        socket->abort();
        return;
    }
    // The rest is the start of the next request. It must be stored before serve, which may answer
    // at once and come back into readRequest, where the old buffer would yield the same request
    // again.
    socket->setProperty("hvBuffer", buffer.mid(headEnd + 4));
    record(request);
    serve(socket, request);
}

void IdentityProvider::serve(QSslSocket *socket, const RecordedRequest &request)
{
    const ScriptedResponse response = responseFor(request);
    // A scripted fault always ends the connection, whatever the client asked for.
    const bool closeAfter = request.headerValues("Connection").contains("close")
            || response.fault != ScriptedResponse::Fault::None;

    // The answer may run long after this call, so it holds its own copy of the response. The
    // QPointer becomes null if the socket is deleted in the meantime, as it is after a disconnect.
    auto answer = [this, socket = QPointer(socket), response, closeAfter] {
        // Counted before the check, so an answer that comes due after the client has left still
        // counts.
        ++m_answeredRequests;
        if (!socket)
            return;
        socket->setProperty("hvBusy", false);
        if (response.fault == ScriptedResponse::Fault::CloseBeforeHeaders) {
            socket->disconnectFromHost();
            return;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
                + reasonPhrase(response.status) + "\r\n";
        for (const auto &[name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        // A length set by the script is left alone, so it may differ from the body's real size.
        if (!hasHeader(response.headers, "Content-Length"))
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        if (closeAfter)
            head += "Connection: close\r\n";
        head += "\r\n";
        socket->write(head);
        // The head has announced the full length unless the script set another, so the client sees
        // the body break off: of 11 bytes it gets 5.
        if (response.fault == ScriptedResponse::Fault::CloseInBody)
            socket->write(response.body.first(response.body.size() / 2));
        else
            socket->write(response.body);
        // On a kept connection the next request may already have arrived. Its readyRead came while
        // hvBusy was set and may not come again, so the buffer is read here without waiting for
        // the signal.
        if (closeAfter)
            socket->disconnectFromHost();
        else
            readRequest(socket);
    };

    // Set before the answer can run: an immediate answer clears the flag, and setting it
    // afterwards would block the connection for good.
    socket->setProperty("hvBusy", true);
    // Holding wins over a delay, and the response's own delay wins over the one set for the path.
    // Without either, the answer is sent within this call.
    if (response.held)
        m_heldAnswers.append(answer);
    else if (const int delay
             = response.delayMs > 0 ? response.delayMs : m_delays.value(request.path);
             delay > 0)
        QTimer::singleShot(delay, this, answer);
    else
        answer();
}

} // namespace Hv::Local
