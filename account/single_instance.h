// One running application per user. The first instance listens on a local socket in
// $XDG_RUNTIME_DIR (owner-only); a later launch hands its URL (the browser's redirect back to the
// application) or, without one, a request to show itself, to the running instance and exits.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

class QLocalServer;
class QLocalSocket;

namespace calmora {

// [main] All methods run on the thread that owns the object.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The largest message a launch may send, URL included.
    static constexpr qsizetype kMaxMessageBytes = 8 * 1024;

    // `socketPath`: where the instance listens; defaultSocketPath() for the application.
    explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/calmora-instance; without a runtime folder, a per-user name in the
    // temporary folder.
    static QString defaultSocketPath();

    // Hands this launch to a running instance: the first argument that is a URL with a scheme
    // (e.g. "calmora://auth-callback?code=...") is sent, else a request to show itself. Waits for
    // the acknowledgement (at most `timeoutMs`). True when the running instance acknowledged it:
    // the caller then exits with 0. False when no instance answers: the caller starts normally
    // (a URL argument is then dropped). A message past kMaxMessageBytes is dropped, and true is
    // returned when an instance is running.
    bool handOver(const QStringList& arguments, int timeoutMs = 5000) const;

    // Becomes the running instance: listens for later launches. A socket left behind by an
    // instance that is gone is replaced. False when listening fails (another instance answers,
    // or the socket cannot be made).
    bool listen();

signals:
    // A later launch handed over this URL.
    void urlReceived(const QUrl& url);
    // A later launch without a URL: the application should show itself.
    void reopenRequested();

private:
    void onNewConnection();
    void onReadable(QLocalSocket* socket);

    QString m_socketPath;
    QLocalServer* m_server = nullptr;
};

} // namespace calmora
