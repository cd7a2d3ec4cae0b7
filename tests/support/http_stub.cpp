/*
 * Serves scripted HTTP answers over local sockets. Incoming bytes collect in one buffer per
 * socket; complete requests are cut off its front, logged, announced by signal and then answered
 * at once, later, on release or not at all. A buffer entry lives as long as its connection, so its
 * absence tells the reading loop that the socket has gone. All shared state is used from the event
 * loop without locks.
 */
#include "support/http_stub.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace calmora::test {

namespace {

// Codes not listed get a placeholder phrase, which keeps the status line well formed; clients go
// by the number.
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Parses one complete request from the front of `buffer` and removes it; false while the request
// is not complete yet.
bool takeRequest(QByteArray& buffer, HttpRequest& request) {
    // Until the blank line has arrived the buffer is left untouched, and the next call parses from
    // the start again.
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return false;
    }
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    if (lines.isEmpty()) {
        return false;
    }
    // Splitting at "\n" leaves a "\r" on each line, which trimmed() removes. value() gives an
    // empty result for a missing part, where indexing would be out of range.
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    HttpRequest parsed;
    parsed.method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    const qsizetype question = target.indexOf('?');
    // The target is cut at "?" before decoding, so an encoded "%3F" stays part of the path.
    parsed.path = QUrl::fromPercentEncoding(question < 0 ? target : target.left(question));
    parsed.query = question < 0 ? QString() : QString::fromUtf8(target.mid(question + 1));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Skips lines without a colon or with nothing before it. When a name is repeated, insert()
        // replaces the earlier value, so the last one counts.
        if (colon > 0) {
            parsed.headers.insert(line.left(colon).trimmed().toLower(),
                                  line.mid(colon + 1).trimmed());
        }
    }
    const qsizetype length = parsed.headers.value("content-length", "0").toLongLong();
    // The 4 is the blank line's "\r\n\r\n". With headerEnd 50 and a 10-byte body, 64 bytes must be
    // there. A missing length counts as 0.
    const qsizetype total = headerEnd + 4 + length;
    if (buffer.size() < total) {
        return false;
    }
    parsed.body = buffer.mid(headerEnd + 4, length);
    // Removes only this request, so the start of a following one stays in the buffer.
    buffer.remove(0, total);
    request = std::move(parsed);
    return true;
}

} // namespace

HttpStub::HttpStub(QObject* parent) : QObject(parent), m_server(new QTcpServer(this)) {
    connect(m_server, &QTcpServer::newConnection, this, &HttpStub::onNewConnection);
}

HttpStub::~HttpStub() = default;

bool HttpStub::start() {
    return m_server->listen(QHostAddress::LocalHost, 0);
}

// Returns 0 until start() has succeeded.
quint16 HttpStub::port() const {
    return m_server->serverPort();
}

QUrl HttpStub::baseURL() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

void HttpStub::setAnswer(const QString& path, const HttpAnswer& answer) {
    m_answers.insert(path, answer);
}

void HttpStub::clearAnswer(const QString& path) {
    m_answers.remove(path);
}

void HttpStub::releaseHeld() {
    // Empties the member before sending, so the list being walked cannot change. An answer held
    // during the release waits for the next call.
    const QList<std::function<void()>> held = std::exchange(m_held, {});
    for (const auto& send : held) {
        send();
    }
}

void HttpStub::setHandler(const QString& path, Handler handler) {
    m_handlers.insert(path, std::move(handler));
}

QList<HttpRequest> HttpStub::requests(const QString& path) const {
    QList<HttpRequest> result;
    for (const HttpRequest& r : m_requests) {
        if (r.path == path) {
            result.append(r);
        }
    }
    return result;
}

void HttpStub::onNewConnection() {
    // One signal can stand for several waiting connections, so all of them are taken.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            // Deletion is put off because this runs inside a signal of the socket itself.
            socket->deleteLater();
        });
    }
}

void HttpStub::onReadable(QTcpSocket* socket) {
    auto it = m_buffers.find(socket);
    if (it == m_buffers.end()) {
        return;
    }
    it->append(socket->readAll());
    HttpRequest request;
    while (takeRequest(*it, request)) {
        m_requests.append(request);
        emit requestReceived(request);
        respond(socket, request);
        // Listeners and respond() can close the connection, which removes its buffer, and any
        // change to the hash can invalidate the iterator. It is therefore looked up again before
        // the next round.
        it = m_buffers.find(socket);
        if (it == m_buffers.end()) {
            return;
        }
    }
}

void HttpStub::respond(QTcpSocket* socket, const HttpRequest& request) {
    HttpAnswer answer;
    if (m_answers.contains(request.path)) {
        answer = m_answers.value(request.path);
    } else if (m_handlers.contains(request.path)) {
        answer = m_handlers.value(request.path)(request);
    } else {
        answer.status = 404;
    }
    // The order matters: stall wins over hold, and hold over a delay, so a held answer is sent
    // without its delay on release.
    if (answer.stall) {
        return;
    }
    if (answer.hold) {
        // The guard turns null when the socket is deleted, so a late answer to a closed connection
        // is dropped. The answer is copied because the local one ends with this call.
        QPointer<QTcpSocket> guarded(socket);
        m_held.append([this, guarded, answer] {
            if (guarded) {
                send(guarded, answer);
            }
        });
        return;
    }
    if (answer.delayMs > 0) {
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(answer.delayMs, this, [this, guarded, answer] {
            if (guarded) {
                send(guarded, answer);
            }
        });
        return;
    }
    send(socket, answer);
}

void HttpStub::send(QTcpSocket* socket, const HttpAnswer& answer) {
    const QByteArray body =
        answer.hugeBodyBytes > 0 ? QByteArray(answer.hugeBodyBytes, 'x') : answer.body;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " " +
                      reasonPhrase(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers) {
        head += name + ": " + value + "\r\n";
    }
    // Always announces the full length. With closeMidBody a 10-byte body is announced as 10 and
    // only 5 bytes follow.
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += answer.closeMidBody ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    socket->write(head);
    if (answer.closeMidBody) {
        socket->write(body.left(body.size() / 2));
        socket->flush();
        socket->disconnectFromHost();
        return;
    }
    socket->write(body);
}

} // namespace calmora::test
