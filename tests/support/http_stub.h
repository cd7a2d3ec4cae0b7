// An HTTP/1.1 server on 127.0.0.1 (a free port) for tests: per path a scripted answer or a
// handler, and a log of every request it received. It runs on the thread that owns it, inside
// that thread's event loop; the client under test must not block that loop while it waits.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <functional>

class QTcpServer;
class QTcpSocket;

namespace calmora::test {

struct HttpRequest {
    QByteArray method;
    QString path;                          // decoded path, e.g. "/auth/v1/token"
    QString query;                         // the query as sent, still percent-encoded
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QUrlQuery queryItems() const { return QUrlQuery(query); }
    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

struct HttpAnswer {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // besides Content-Length and Connection
    int delayMs = 0;                              // wait this long before answering
    bool stall = false;                           // never answer; the connection stays open
    bool hold = false;                            // answer only when the test calls releaseHeld()
    bool closeMidBody = false; // announce the whole body, send half of it, then close
    qint64 hugeBodyBytes = 0;  // when positive, a body of this many bytes ('x') instead of `body`

    static HttpAnswer json(int status, const QByteArray& body) {
        HttpAnswer a;
        a.status = status;
        a.body = body;
        a.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        return a;
    }
};

class HttpStub : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpAnswer(const HttpRequest&)>;

    explicit HttpStub(QObject* parent = nullptr);
    ~HttpStub() override;

    // Listens on 127.0.0.1 at a port the system picks. False when that fails.
    bool start();
    quint16 port() const;
    // "http://127.0.0.1:<port>"
    QUrl baseURL() const;

    // The answer for every request to `path` (exact match on the decoded path); it takes
    // precedence over a handler for the same path. A path without either is answered 404.
    void setAnswer(const QString& path, const HttpAnswer& answer);
    void clearAnswer(const QString& path);
    void setHandler(const QString& path, Handler handler);
    // Sends the answers held so far (HttpAnswer::hold), in the order their requests came.
    void releaseHeld();
    int heldCount() const { return int(m_held.size()); }

    // Every request received so far, in order; or those for one path.
    QList<HttpRequest> requests() const { return m_requests; }
    QList<HttpRequest> requests(const QString& path) const;
    void clearRequests() { m_requests.clear(); }

signals:
    void requestReceived(const calmora::test::HttpRequest& request);

private:
    struct Connection;
    void onNewConnection();
    void onReadable(QTcpSocket* socket);
    void respond(QTcpSocket* socket, const HttpRequest& request);
    void send(QTcpSocket* socket, const HttpAnswer& answer);

    QTcpServer* m_server;
    QHash<QString, HttpAnswer> m_answers;
    QHash<QString, Handler> m_handlers;
    QList<HttpRequest> m_requests;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<std::function<void()>> m_held;
};

} // namespace calmora::test
