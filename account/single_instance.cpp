#include "account/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <unistd.h>

namespace calmora {

namespace {

// The protocol: one line per connection, "open <URL>\n" or "reopen\n"; the instance answers
// "ok\n" once it has taken the message.
constexpr char kOpen[] = "open ";
constexpr char kReopen[] = "reopen";
constexpr char kAck[] = "ok\n";

QByteArray messageFor(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        const QUrl url(argument, QUrl::StrictMode);
        // A scheme of more than one letter, so that a path such as C:/x is not taken for a URL.
        if (url.isValid() && url.scheme().size() > 1 && !url.isLocalFile()) {
            return QByteArray(kOpen) + url.toEncoded() + '\n';
        }
    }
    return QByteArray(kReopen) + '\n';
}

} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), m_socketPath(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultSocketPath() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists()) {
        return QDir(QString::fromLocal8Bit(runtime)).filePath(QStringLiteral("calmora-instance"));
    }
    return QDir(QDir::tempPath()).filePath(QStringLiteral("calmora-instance-%1").arg(::getuid()));
}

bool SingleInstance::handOver(const QStringList& arguments, int timeoutMs) const {
    const QByteArray message = messageFor(arguments);
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(timeoutMs)) {
        return false;
    }
    // No callback is that long: the URL is dropped, and this launch still ends here.
    if (message.size() > kMaxMessageBytes) {
        return true;
    }
    socket.write(message);
    if (!socket.waitForBytesWritten(timeoutMs)) {
        return false;
    }
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(timeoutMs)) {
        answer += socket.readAll();
    }
    return answer == kAck;
}

bool SingleInstance::listen() {
    if (m_server) {
        return true;
    }
    // An instance that answers owns the name. Qt creates an access-restricted socket under a
    // temporary name and renames it into place, which would silently replace the running
    // instance's socket: hence the probe before listening.
    {
        QLocalSocket probe;
        probe.connectToServer(m_socketPath);
        if (probe.waitForConnected(1000)) {
            return false;
        }
    }
    // What is left is a socket file of an instance that is gone.
    QLocalServer::removeServer(m_socketPath);
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(m_socketPath)) {
        delete server;
        return false;
    }
    m_server = server;
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    return true;
}

void SingleInstance::onNewConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A client that never finishes its line is dropped.
        QPointer<QLocalSocket> guarded(socket);
        QTimer::singleShot(10000, this, [guarded] {
            if (guarded) {
                guarded->abort();
                guarded->deleteLater();
            }
        });
    }
}

void SingleInstance::onReadable(QLocalSocket* socket) {
    QByteArray buffer = socket->property("calmoraBuffer").toByteArray();
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0 || end >= kMaxMessageBytes) {
        if (end >= 0 || buffer.size() >= kMaxMessageBytes) {
            socket->abort();
            socket->deleteLater();
        } else {
            socket->setProperty("calmoraBuffer", buffer);
        }
        return;
    }
    const QByteArray line = buffer.left(end);
    socket->setProperty("calmoraBuffer", QByteArray());
    socket->write(kAck);
    socket->flush();
    socket->disconnectFromServer();
    if (line == kReopen) {
        emit reopenRequested();
    } else if (line.startsWith(kOpen)) {
        const QUrl url =
            QUrl::fromEncoded(line.mid(qsizetype(sizeof(kOpen) - 1)), QUrl::StrictMode);
        if (url.isValid()) {
            emit urlReceived(url);
        }
    }
}

} // namespace calmora
