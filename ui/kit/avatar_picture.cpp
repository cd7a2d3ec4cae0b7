#include "ui/kit/avatar_picture.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QTextBoundaryFinder>

namespace calmora {

QString avatarInitial(const QString& name) {
    if (name.isEmpty())
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    const qsizetype end = finder.toNextBoundary();
    return name.left(end > 0 ? end : 1).toUpper();
}

AvatarPicture::AvatarPicture(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

AvatarPicture::~AvatarPicture() {
    if (m_reply)
        m_reply->abort();
}

void AvatarPicture::setSource(const QUrl& source) {
    if (source == m_source)
        return;
    m_source = source;
    emit sourceChanged();
    load();
}

void AvatarPicture::setName(const QString& name) {
    if (name == m_name)
        return;
    m_name = name;
    emit nameChanged();
}

void AvatarPicture::load() {
    if (m_reply)
        m_reply->abort();
    setImage({});
    const QString scheme = m_source.scheme();
    if (m_source.isLocalFile()) {
        setImage(QImage(m_source.toLocalFile()));
        return;
    }
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return;
    QQmlEngine* engine = qmlEngine(this);
    QNetworkAccessManager* network = engine ? engine->networkAccessManager() : nullptr;
    if (!network)
        return;
    QNetworkRequest request(m_source);
    request.setTransferTimeout(15000);
    m_reply = network->get(request);
    const QUrl wanted = m_source;
    connect(m_reply, &QNetworkReply::finished, this, [this, reply = m_reply.data(), wanted] {
        reply->deleteLater();
        if (reply->error() == QNetworkReply::NoError && wanted == m_source)
            setImage(QImage::fromData(reply->readAll()));
    });
}

void AvatarPicture::setImage(const QImage& image) {
    const bool was = loaded();
    m_image = image;
    update();
    if (was != loaded())
        emit loadedChanged();
}

void AvatarPicture::paint(QPainter* painter) {
    if (m_image.isNull())
        return;
    const QRectF target(0, 0, width(), height());
    // Scale to fill: the shorter side of the picture spans the square.
    const QSizeF picture = m_image.size();
    const qreal scale = std::max(target.width() / picture.width(),
                                 target.height() / picture.height());
    const QSizeF shown(target.width() / scale, target.height() / scale);
    const QRectF source((picture.width() - shown.width()) / 2,
                        (picture.height() - shown.height()) / 2, shown.width(), shown.height());
    QPainterPath circle;
    circle.addEllipse(target);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(circle);
    painter->drawImage(target, m_image, source);
}

} // namespace calmora
