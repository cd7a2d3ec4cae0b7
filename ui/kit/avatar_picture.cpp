/*
 * Loads an account picture from disk or the network and draws it as a round texture. A new source
 * drops the old image and request, then either reads a file at once or waits for a reply. Both
 * results go through setImage(), which marks the picture as changed and schedules a repaint. On
 * that repaint updatePaintNode() has roundPicture() cut the circle, and keeps the resulting
 * texture until the picture or the size changes.
 */
#include "ui/kit/avatar_picture.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QTextBoundaryFinder>

namespace calmora {

QString avatarInitial(const QString& name) {
    if (name.isEmpty())
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    const qsizetype end = finder.toNextBoundary();
    // An "e" followed by a combining accent is two UTF-16 units but one grapheme: the boundary is
    // 2 and both units are kept.
    return name.left(end > 0 ? end : 1).toUpper();
}

AvatarPicture::AvatarPicture(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents, true);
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
    // abort() emits finished() synchronously, so the lambda below runs for the old reply: it
    // schedules the deletion and, because of the error, leaves the image alone.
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
    // In milliseconds: a stalled transfer ends with an error after 15 seconds, and the picture
    // stays null.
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
    m_imageChanged = true;
    update();
    if (was != loaded())
        emit loadedChanged();
}

void AvatarPicture::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // A mere move keeps the texture, since the node's rectangle is relative to the item.
    if (newGeometry.size() != oldGeometry.size()) {
        m_imageChanged = true;
        update();
    }
}

QImage AvatarPicture::roundPicture(const QSize& size) const {
    if (m_image.isNull() || size.isEmpty())
        return {};
    QImage round(size, QImage::Format_ARGB32_Premultiplied);
    round.fill(Qt::transparent);
    const QRectF target(QPointF(0, 0), QSizeF(size));
    // Scale to fill: the shorter side of the picture spans the square.
    const QSizeF picture = m_image.size();
    // A 200x100 picture in a 50x50 target: the scale is max(0.25, 0.5) = 0.5, so 100x100 picture
    // pixels are shown, starting at (50, 0), and the left and right edges are cropped equally.
    const qreal scale = std::max(target.width() / picture.width(),
                                 target.height() / picture.height());
    const QSizeF shown(target.width() / scale, target.height() / scale);
    const QRectF source((picture.width() - shown.width()) / 2,
                        (picture.height() - shown.height()) / 2, shown.width(), shown.height());
    QPainterPath circle;
    circle.addEllipse(target);
    QPainter painter(&round);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipPath(circle);
    painter.drawImage(target, m_image, source);
    return round;
}

QSGNode* AvatarPicture::updatePaintNode(QSGNode* node, UpdatePaintNodeData*) {
    auto* image = static_cast<QSGImageNode*>(node);
    const qreal ratio = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1.0;
    // The texture is made in device pixels, the node's rectangle below in logical ones: an item of
    // 32 at ratio 1.25 gets a 40 pixel texture.
    const QSize pixels = (size() * ratio).toSize();
    // A new picture or size gets a new node: the old one takes its texture with it.
    if (m_imageChanged || m_image.isNull() || pixels.isEmpty() || window() == nullptr) {
        delete image;
        image = nullptr;
    }
    m_imageChanged = false;
    if (m_image.isNull() || pixels.isEmpty() || window() == nullptr)
        return nullptr;
    if (image == nullptr) {
        image = window()->createImageNode();
        // Without ownership, deleting the node above would leak its texture.
        image->setOwnsTexture(true);
        image->setTexture(window()->createTextureFromImage(roundPicture(pixels)));
    }
    image->setRect(QRectF(QPointF(0, 0), size()));
    image->setFiltering(QSGTexture::Linear);
    return image;
}

} // namespace calmora
