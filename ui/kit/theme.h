// The palette of fifteen named colours, each a light and a dark value, and the appearance that
// picks between them; also the brand fonts and icon URLs for QML.
#pragma once

#include <QColor>
#include <QDBusVariant>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QQmlEngine;
class QJSEngine;

namespace calmora {

// One colour of the palette as 0xRRGGBB for the light and the dark appearance.
struct ThemeColor {
    const char* name;
    unsigned light;
    unsigned dark;
};

// The whole palette, in the order of Theme's properties.
extern const ThemeColor kThemeColors[15];

// Where the appearance comes from, first match wins:
//   1. `override` "dark" or "light" (the CALMORA_APPEARANCE environment variable);
//   2. the desktop portal's org.freedesktop.appearance color-scheme: 1 dark, 2 light (0, no
//      preference, and no answer fall through);
//   3. the palette: dark when its Window colour is darker than its WindowText colour.
bool appearanceIsDark(const QString& override, std::optional<unsigned> portalScheme,
                      const QPalette& palette);

// [main] QML singleton `Theme`. Every colour property changes at once when the appearance does
// (one `changed` signal). The portal is asked asynchronously and followed through its
// SettingChanged signal; without an answer the application palette decides, re-read when it
// changes.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QColor ink READ ink NOTIFY changed)
    Q_PROPERTY(QColor lime READ lime NOTIFY changed)
    Q_PROPERTY(QColor limeInk READ limeInk NOTIFY changed)
    Q_PROPERTY(QColor brand READ brand NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor accentSoft READ accentSoft NOTIFY changed)
    Q_PROPERTY(QColor live READ live NOTIFY changed)
    Q_PROPERTY(QColor liveSoft READ liveSoft NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor hairline READ hairline NOTIFY changed)
    Q_PROPERTY(QColor muted READ muted NOTIFY changed)
    Q_PROPERTY(QColor warning READ warning NOTIFY changed)
    Q_PROPERTY(QColor meterTrack READ meterTrack NOTIFY changed)
    Q_PROPERTY(QColor onInk READ onInk NOTIFY changed)
    Q_PROPERTY(QColor panel READ panel NOTIFY changed)

public:
    struct Options {
        QString override;       // "dark", "light", or empty for none
        bool askPortal = true;  // ask the desktop portal (off in tests)
    };

    // The process's theme, created on first use with CALMORA_APPEARANCE and the portal.
    static Theme* instance();
    static Theme* create(QQmlEngine*, QJSEngine*);

    explicit Theme(Options options, QObject* parent = nullptr);
    ~Theme() override;

    bool dark() const { return m_dark; }
    QColor color(int index) const;
    QColor ink() const { return color(0); }
    QColor lime() const { return color(1); }
    QColor limeInk() const { return color(2); }
    QColor brand() const { return color(3); }
    QColor accent() const { return color(4); }
    QColor accentSoft() const { return color(5); }
    QColor live() const { return color(6); }
    QColor liveSoft() const { return color(7); }
    QColor surface() const { return color(8); }
    QColor hairline() const { return color(9); }
    QColor muted() const { return color(10); }
    QColor warning() const { return color(11); }
    QColor meterTrack() const { return color(12); }
    QColor onInk() const { return color(13); }
    QColor panel() const { return color(14); }

    // brandFont() for QML: `Theme.brandFont(13, Font.DemiBold)`.
    Q_INVOKABLE QFont brandFont(qreal pixelSize, int weight = QFont::Normal) const;
    // The icon image of our own artwork `name` ("IconMic"), tinted `color`.
    Q_INVOKABLE QUrl iconUrl(const QString& name, const QColor& color) const;
    // The artwork `name` in its own colours ("LogoMark").
    Q_INVOKABLE QUrl artworkUrl(const QString& name) const;

    // The portal's color-scheme value (0 none, 1 dark, 2 light), as a reply or a change brings it.
    void setPortalColorScheme(unsigned scheme);

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onPortalSettingChanged(const QString& nameSpace, const QString& key,
                                const QDBusVariant& value);

private:
    void askPortal();
    void reevaluate();

    Options m_options;
    std::optional<unsigned> m_portalScheme;
    bool m_dark = false;
};

} // namespace calmora
