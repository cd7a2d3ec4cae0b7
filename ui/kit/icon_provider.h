// Our own one-colour SVG icons, drawn at the requested size and tinted in C++ (shader effects
// draw nothing on the software renderer).
#pragma once

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <QUrl>

namespace calmora {

// "image://calmoraicon/<name>/<rrggbb>" or, untinted, "image://calmoraicon/<name>".
QUrl iconImageUrl(const QString& name, const QColor& color);

// The artwork `name` from :/calmora/icons/<name>.svg at `size` device pixels, every pixel of it
// in `color` with its own alpha; an invalid colour keeps the artwork's colours. A null image for
// an unknown name. [any thread]
QImage renderIcon(const QString& name, const QSize& size, const QColor& color);

// [any thread] The provider behind iconImageUrl(), registered by calmora::ui::registerModule.
class IconImageProvider : public QQuickImageProvider {
public:
    static constexpr const char* kId = "calmoraicon";

    IconImageProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

} // namespace calmora
