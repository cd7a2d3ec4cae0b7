// The round account picture of `Avatar`, and its initial.
#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QNetworkReply;

namespace calmora {

// The first user-perceived character (grapheme cluster) of `name`, upper-cased; empty for an
// empty name. [any thread]
QString avatarInitial(const QString& name);

// [main] Shows `source`, once loaded, scaled to fill the item and clipped to its inscribed
// circle (Rectangle.clip ignores the radius). Nothing is drawn while it loads or when it fails,
// so the initial beneath shows through. Only http, https and file URLs are loaded.
//
// The round picture is painted once into an image per picture and size, and shown as a texture:
// no painter node lives in the scene graph.
class AvatarPicture : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString initial READ initial NOTIFY nameChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)

public:
    explicit AvatarPicture(QQuickItem* parent = nullptr);
    ~AvatarPicture() override;

    QUrl source() const { return m_source; }
    void setSource(const QUrl& source);
    QString name() const { return m_name; }
    void setName(const QString& name);
    QString initial() const { return avatarInitial(m_name); }
    bool loaded() const { return !m_image.isNull(); }

    // The picture as drawn at `size` device pixels: scaled to fill, outside the circle
    // transparent. Null without a picture or for an empty size.
    QImage roundPicture(const QSize& size) const;

protected:
    QSGNode* updatePaintNode(QSGNode* node, UpdatePaintNodeData*) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

signals:
    void sourceChanged();
    void nameChanged();
    void loadedChanged();

private:
    void load();
    void setImage(const QImage& image);

    QUrl m_source;
    QString m_name;
    QImage m_image;
    bool m_imageChanged = false;
    QPointer<QNetworkReply> m_reply;
};

} // namespace calmora
