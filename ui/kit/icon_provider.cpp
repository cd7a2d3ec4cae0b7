/*
 * Draws SVG icons from the resources and serves them to QML through image URLs. iconImageUrl()
 * writes the name and colour into the URL, requestImage() splits them out again, and renderIcon()
 * does the drawing.
 */
#include "ui/kit/icon_provider.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace calmora {

QUrl iconImageUrl(const QString& name, const QColor& color) {
    QString url = QStringLiteral("image://%1/%2").arg(QLatin1String(IconImageProvider::kId), name);
    // The "#" is cut off because it would begin the URL's fragment; requestImage() puts it back.
    // Pure red becomes "/ff0000".
    if (color.isValid())
        url += QLatin1Char('/') + color.name(QColor::HexRgb).mid(1);
    return QUrl(url);
}

QImage renderIcon(const QString& name, const QSize& size, const QColor& color) {
    const QString path = QStringLiteral(":/calmora/icons/%1.svg").arg(name);
    if (!QFile::exists(path) || size.isEmpty())
        return {};
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    if (color.isValid()) {
        // SourceIn keeps the alpha already drawn and replaces the colour, so antialiased edges
        // stay soft under the tint.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    return image;
}

IconImageProvider::IconImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage IconImageProvider::requestImage(const QString& id, QSize* size,
                                       const QSize& requestedSize) {
    const QString name = id.section(QLatin1Char('/'), 0, 0);
    const QString hex = id.section(QLatin1Char('/'), 1, 1);
    const QColor color = hex.isEmpty() ? QColor() : QColor(QLatin1Char('#') + hex);
    // Each dimension falls back to 24 by itself: a request of 48x0 is drawn at 48x24.
    const QSize wanted(requestedSize.width() > 0 ? requestedSize.width() : 24,
                       requestedSize.height() > 0 ? requestedSize.height() : 24);
    QImage image = renderIcon(name, wanted, color);
    if (size)
        *size = image.size();
    return image;
}

} // namespace calmora
