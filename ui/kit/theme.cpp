/*
 * Reduces the appearance sources to one light-or-dark flag and serves the palette from it. The
 * constructor decides at once from the override and the application palette, so colours are usable
 * before the portal replies. The portal's reply, its later change signals and the application's
 * palette events then all lead to reevaluate, which weighs the sources again and emits changed
 * only when the flag flips. Colour getters read the flag on each call and cache nothing.
 */
#include "ui/kit/theme.h"

#include "ui/kit/brand_fonts.h"
#include "ui/kit/icon_provider.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QJSEngine>

namespace calmora {

// The getters in theme.h reach these rows by position, surface() as row 8 and panel() as row 14,
// so moving or inserting a row means renumbering them there.
const ThemeColor kThemeColors[15] = {
    {"ink", 0x0E2A1F, 0xEEF3EE},        {"lime", 0xDDF7A0, 0xDDF7A0},
    {"limeInk", 0x1C3A12, 0x14240C},    {"brand", 0x1F7A4D, 0xDDF7A0},
    {"accent", 0x1F7A4D, 0xDDF7A0},     {"accentSoft", 0xE9F6EE, 0x1E2B22},
    {"live", 0x1F7A4D, 0xDDF7A0},       {"liveSoft", 0xE9F6EE, 0x1E2B22},
    {"surface", 0xFFFFFF, 0x1E1F1D},    {"hairline", 0xE6E4DC, 0x343632},
    {"muted", 0x5F6B64, 0x9EA29A},      {"warning", 0xB4541A, 0xF0A060},
    {"meterTrack", 0xE9E8E2, 0x2C2E2B}, {"onInk", 0xFFFFFF, 0x0E2A1F},
    {"panel", 0xFBFAF6, 0x171816},
};

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// Settings.Read wraps the value in one variant more than the signal does.
QVariant unwrap(QVariant value) {
    // Peels however many layers there are, so the reply and the signal share this path; a value
    // without a wrapper comes back unchanged.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

} // namespace

bool appearanceIsDark(const QString& override, std::optional<unsigned> portalScheme,
                      const QPalette& palette) {
    const QString wanted = override.trimmed().toLower();
    if (wanted == QLatin1String("dark"))
        return true;
    if (wanted == QLatin1String("light"))
        return false;
    // An empty optional equals no number, so a missing answer falls through here without a check
    // of its own.
    if (portalScheme == 1u)
        return true;
    if (portalScheme == 2u)
        return false;
    // Equal lightness counts as light. A window of #202020 (32) under white text (255) is dark.
    return palette.color(QPalette::Window).lightness() <
           palette.color(QPalette::WindowText).lightness();
}

Theme* Theme::instance() {
    // The first call must come after the QGuiApplication exists: it becomes the parent that
    // deletes the theme, and the event filter sits on it.
    static Theme* theme =
        new Theme(Options{qEnvironmentVariable("CALMORA_APPEARANCE"), true}, qGuiApp);
    return theme;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*) {
    Theme* theme = instance();
    // Without this the QML engine would take ownership and could delete the object that instance()
    // still hands out.
    QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
    return theme;
}

Theme::Theme(Options options, QObject* parent) : QObject(parent), m_options(std::move(options)) {
    m_dark = appearanceIsDark(m_options.override, std::nullopt, QGuiApplication::palette());
    if (qGuiApp)
        qGuiApp->installEventFilter(this);
    // An override of nothing but spaces counts as none, so the portal is still asked.
    if (m_options.askPortal && m_options.override.trimmed().isEmpty())
        askPortal();
}

Theme::~Theme() = default;

QColor Theme::color(int index) const {
    const unsigned rgb = m_dark ? kThemeColors[index].dark : kThemeColors[index].light;
    // Splits 0xRRGGBB into bytes: 0x1F7A4D gives 31, 122, 77. The index is not checked and must be
    // 0 to 14.
    return QColor::fromRgb(static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF),
                           static_cast<int>(rgb & 0xFF));
}

QFont Theme::brandFont(qreal pixelSize, int weight) const {
    return calmora::brandFont(pixelSize, static_cast<QFont::Weight>(weight));
}

QUrl Theme::iconUrl(const QString& name, const QColor& color) const {
    return iconImageUrl(name, color);
}

QUrl Theme::artworkUrl(const QString& name) const { return iconImageUrl(name, QColor()); }

void Theme::setPortalColorScheme(unsigned scheme) {
    m_portalScheme = scheme;
    reevaluate();
}

bool Theme::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange)
        reevaluate();
    return QObject::eventFilter(watched, event);
}

void Theme::onPortalSettingChanged(const QString& nameSpace, const QString& key,
                                   const QDBusVariant& value) {
    // The signal reports changes to other settings too.
    if (nameSpace != kAppearance || key != kColorScheme)
        return;
    bool ok = false;
    const unsigned scheme = unwrap(value.variant()).toUInt(&ok);
    if (ok)
        setPortalColorScheme(scheme);
}

void Theme::askPortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Subscribed before the read is sent, so a change between the two is not missed.
    bus.connect(kPortalService, kPortalPath, kPortalSettings, QStringLiteral("SettingChanged"), this,
                SLOT(onPortalSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                       kPortalSettings, QStringLiteral("Read"));
    read << kAppearance << kColorScheme;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* call) {
                // Deferred, because the watcher is still emitting its signal, and placed before
                // the early return so that a failed call frees it too.
                call->deleteLater();
                const QDBusMessage reply = call->reply();
                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                    return;
                bool ok = false;
                const unsigned scheme = unwrap(reply.arguments().constFirst()).toUInt(&ok);
                if (ok)
                    setPortalColorScheme(scheme);
            });
}

void Theme::reevaluate() {
    const bool dark =
        appearanceIsDark(m_options.override, m_portalScheme, QGuiApplication::palette());
    if (dark == m_dark)
        return;
    // Stored before the signal, since slots read the colours through this flag.
    m_dark = dark;
    emit changed();
}

} // namespace calmora
