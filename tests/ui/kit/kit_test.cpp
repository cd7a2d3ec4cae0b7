// The UI kit: brand faces, font registration, appearance, code-built menus, avatar initials and
// tinted icons.
#include "ui/kit/avatar_picture.h"
#include "ui/kit/brand_fonts.h"
#include "ui/kit/icon_provider.h"
#include "ui/kit/menu_actions.h"
#include "ui/kit/theme.h"

#include "ui/qt_application.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace calmora;

namespace {

// The static list makes the registration run once per process, however many tests call this. The
// assertion returns from this helper only, not from the test that called it.
void registerBuiltInFonts() {
    static const QStringList registered =
        BrandFonts::registerFonts(QString::fromLatin1(BrandFonts::kBuiltInResourceDir));
    ASSERT_EQ(registered.size(), 6) << registered.join(", ").toStdString();
}

// Sets only the window and window text colours, the pair by which the theme tests make a palette
// light or dark.
QPalette paletteWith(const QColor& window, const QColor& text) {
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    return palette;
}

} // namespace

TEST(BrandFont, PicksTheRegisteredFaceBySizeAndWeight) {
    registerBuiltInFonts();
    struct Case {
        double size;
        QFont::Weight weight;
        const char* family;
        const char* style;
    };
    // The family changes at 18 px: 17.9 still gives Geist. Weights without a face of their own go
    // to a registered one, so Black becomes Bold and Thin becomes Regular in Geist, while Bold
    // becomes Medium in Newsreader. Size counts for Newsreader's weight too, as Light at 28 px
    // gives Medium.
    const Case cases[] = {
        {17.9, QFont::Normal, "Geist", "Regular"},   {18.0, QFont::Normal, "Newsreader", "Regular"},
        {12.0, QFont::ExtraBold, "Geist", "Bold"},   {12.0, QFont::Black, "Geist", "Bold"},
        {12.0, QFont::Light, "Geist", "Regular"},    {12.0, QFont::Thin, "Geist", "Regular"},
        {20.0, QFont::Bold, "Newsreader", "Medium"}, {28.0, QFont::Light, "Newsreader", "Medium"},
        {13.0, QFont::DemiBold, "Geist", "SemiBold"}, {11.0, QFont::Medium, "Geist", "Medium"},
        {12.0, QFont::Bold, "Geist", "Bold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " px, weight " << c.weight);
        const QFont font = brandFont(c.size, c.weight);
        // QFontInfo describes the font Qt really resolved, not the one requested, so a silent
        // substitute for a missing face shows up here.
        const QFontInfo info(font);
        EXPECT_EQ(info.family().toStdString(), c.family);
        EXPECT_EQ(info.styleName().toStdString(), c.style);
        EXPECT_TRUE(info.exactMatch());
    }
    EXPECT_EQ(brandFont(13, QFont::Normal).pixelSize(), 13);
}

TEST(BrandFonts, RegistersOnlyBrandTrueTypeFilesTopLevelFirst) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("Fonts")));
    // Copies a built-in face under a chosen name, so that the name and the contents can be varied
    // separately. A failed assertion leaves only this lambda.
    const auto copy = [&](const char* from, const QString& to) {
        ASSERT_TRUE(QFile::copy(QStringLiteral(":/calmora/Fonts/") + QLatin1String(from),
                                dir.filePath(to)));
    };
    copy("Geist-Regular.ttf", QStringLiteral("Geist-Regular.ttf"));
    copy("Newsreader-Medium.ttf", QStringLiteral("Fonts/Newsreader-Medium.ttf"));
    // The name differs from that of the face inside, and has spaces, yet the file must be
    // accepted: the match is on the start of the name and the extension.
    copy("Newsreader-Regular.ttf", QStringLiteral("Fonts/Newsreader Display Italic.ttf"));
    // This file and the next two hold real fonts, so only their names can keep them out: a
    // lower-case prefix, another extension and a foreign family.
    copy("Geist-Medium.ttf", QStringLiteral("Fonts/geist-medium.ttf"));
    copy("Geist-Bold.ttf", QStringLiteral("Fonts/Geist-Bold.otf"));
    copy("Geist-SemiBold.ttf", QStringLiteral("Other-SemiBold.ttf"));
    // The name passes the filter but the contents are no font. Such a file must be left out of the
    // result without stopping the others.
    QFile corrupt(dir.filePath(QStringLiteral("Fonts/Geist-Broken.ttf")));
    ASSERT_TRUE(corrupt.open(QIODevice::WriteOnly));
    corrupt.write("not a font at all, just some bytes");
    // Closing flushes the bytes to disk before the folder is scanned.
    corrupt.close();

    const QStringList registered = BrandFonts::registerFonts(dir.path());
    QStringList names;
    for (const QString& path : registered)
        names.append(QDir(dir.path()).relativeFilePath(path));
    ASSERT_EQ(names.size(), 3) << names.join(", ").toStdString();
    // Only the top-level file has a fixed place. The order inside the Fonts folder is left open,
    // so those two are merely looked up.
    EXPECT_EQ(names[0], QStringLiteral("Geist-Regular.ttf"));
    EXPECT_TRUE(names.contains(QStringLiteral("Fonts/Newsreader-Medium.ttf")));
    EXPECT_TRUE(names.contains(QStringLiteral("Fonts/Newsreader Display Italic.ttf")));

    QTemporaryDir empty;
    EXPECT_TRUE(BrandFonts::registerFonts(empty.path()).isEmpty());
    // A folder that does not exist gives an empty list, just like an empty one.
    EXPECT_TRUE(BrandFonts::registerFonts(empty.filePath(QStringLiteral("missing"))).isEmpty());
}

TEST(Theme, AppearanceFollowsOverrideThenPortalThenPalette) {
    const QPalette light = paletteWith(QColor(0xF0F0F0), QColor(0x101010));
    const QPalette dark = paletteWith(QColor(0x202020), QColor(0xEEEEEE));
    struct Case {
        const char* override;
        std::optional<unsigned> portal;
        const QPalette* palette;
        bool dark;
    };
    // A recognised override wins, whatever its case or surrounding spaces. Otherwise portal value
    // 1 means dark and 2 means light, even against the palette. With 0 or no portal answer the
    // palette decides, and so it does after an unknown override such as "sepia".
    const Case cases[] = {
        {"dark", std::nullopt, &light, true}, {" Dark ", 2u, &light, true},
        {"light", 1u, &dark, false},          {"", 1u, &light, true},
        {"", 2u, &dark, false},               {"", 0u, &dark, true},
        {"", 0u, &light, false},              {"", std::nullopt, &dark, true},
        {"", std::nullopt, &light, false},    {"sepia", std::nullopt, &dark, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "override '" << c.override << "', portal "
                                        << (c.portal ? static_cast<int>(*c.portal) : -1));
        EXPECT_EQ(appearanceIsDark(QString::fromLatin1(c.override), c.portal, *c.palette), c.dark);
    }
}

TEST(Theme, AChangeOfAppearanceRecoloursEveryColourAtOnce) {
    // The application palette is shared by the whole process, so it is kept here and put back at
    // the end for the tests that follow.
    const QPalette saved = QGuiApplication::palette();
    QGuiApplication::setPalette(paletteWith(Qt::white, Qt::black));
    Theme theme(Theme::Options{QString(), false});
    QSignalSpy changed(&theme, &Theme::changed);
    ASSERT_FALSE(theme.dark());
    // rgb() carries the alpha in its top byte, giving 0xFFRRGGBB, while the table is compared as
    // plain RRGGBB. The mask removes that byte.
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(theme.color(i).rgb() & 0xFFFFFF, kThemeColors[i].light) << kThemeColors[i].name;

    theme.setPortalColorScheme(1);
    // One signal covers the change of all the colours; there is not one per colour.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(theme.dark());
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(theme.color(i).rgb() & 0xFFFFFF, kThemeColors[i].dark) << kThemeColors[i].name;
    EXPECT_EQ(theme.lime(), QColor(0xDDF7A0));
    // Repeating the same value changes nothing, so the count must stay at 1.
    theme.setPortalColorScheme(1);
    EXPECT_EQ(changed.count(), 1);

    // Without a portal answer the application palette decides, and its change is followed.
    Theme byPalette(Theme::Options{QString(), false});
    // This second theme has had no portal value, and the one given to the first theme must not
    // affect it.
    QSignalSpy paletteChanged(&byPalette, &Theme::changed);
    QGuiApplication::setPalette(paletteWith(QColor(0x1E1E1E), QColor(0xF0F0F0)));
    // Lets a palette change that arrives as an event reach the theme before the checks.
    QCoreApplication::processEvents();
    EXPECT_TRUE(byPalette.dark());
    EXPECT_EQ(paletteChanged.count(), 1);
    // An override is never overruled.
    Theme forcedLight(Theme::Options{QStringLiteral("light"), false});
    // The same value turned the first theme dark, so staying light shows that the override has
    // priority.
    forcedLight.setPortalColorScheme(1);
    EXPECT_FALSE(forcedLight.dark());
    QGuiApplication::setPalette(saved);
}

TEST(MenuActions, TagsIndexHandlersAndOnlyTheChosenItemRuns) {
    MenuActions actions;
    std::vector<int> ran;
    QAction* a = actions.add(QStringLiteral("One"), [&] { ran.push_back(0); });
    // The last argument makes the item checked; the other two leave it out and stay unchecked.
    QAction* b = actions.add(QStringLiteral("A & B"), [&] { ran.push_back(1); }, true);
    QAction* c = actions.add(QStringLiteral("Three"), [&] { ran.push_back(2); });
    EXPECT_EQ(a->data().toInt(), 0);
    EXPECT_EQ(b->data().toInt(), 1);
    EXPECT_EQ(c->data().toInt(), 2);
    EXPECT_TRUE(b->isChecked());
    EXPECT_FALSE(a->isChecked());
    // The "&" is not a mnemonic: the title shows whole.
    EXPECT_EQ(b->text(), QStringLiteral("A && B"));
    // Qt derives iconText from the text with the mnemonic marks resolved, so the doubled "&" is
    // single again. The list collected from the menu below relies on this.
    EXPECT_EQ(b->iconText(), QStringLiteral("A & B"));

    bool openWhileShown = false;
    QStringList shown;
    // The presenter takes the place of showing the menu, so the test needs no user and does not
    // block. It picks the item at index 1, as a click would.
    setMenuPresenter([&](QMenu& menu, const QPoint&) {
        // Has to be read in here, since the menu counts as closed again once popup() has returned.
        openWhileShown = menuIsOpen();
        for (QAction* action : menu.actions())
            shown.append(action->iconText());
        menu.actions().at(1)->trigger();
    });
    actions.popup();
    // The presenter is set for the whole program and this one refers to local variables, so it
    // must be removed before the test ends.
    setMenuPresenter({});
    EXPECT_TRUE(openWhileShown);
    EXPECT_FALSE(menuIsOpen());
    EXPECT_EQ(shown, (QStringList{"One", "A & B", "Three"}));
    // Exactly one entry: the chosen handler ran once and the other two did not run.
    EXPECT_EQ(ran, std::vector<int>{1});
    actions.run(7); // an unknown tag does nothing
    EXPECT_EQ(ran, std::vector<int>{1});
}

TEST(Avatar, InitialIsTheFirstUserPerceivedCharacterUpperCased) {
    struct Case {
        QString name;
        QString initial;
    };
    // One visible character may be several code points: "e" with a combining accent, or a thumb
    // with a skin tone, must stay whole. Upper-casing can also lengthen the text, as "ß" becomes
    // "SS".
    const Case cases[] = {
        {QString(), QString()},
        {QStringLiteral("ana"), QStringLiteral("A")},
        {QString::fromUtf8("élodie"), QString::fromUtf8("É")},
        {QString::fromUtf8("e\u0301lodie"), QString::fromUtf8("E\u0301")},
        {QString::fromUtf8("\U0001F44D\U0001F3FD Sam"), QString::fromUtf8("\U0001F44D\U0001F3FD")},
        {QString::fromUtf8("ßara"), QString::fromUtf8("SS")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(avatarInitial(c.name).toStdString(), c.initial.toStdString());
    }
}

TEST(Avatar, PictureFillsTheCircleAndLeavesTheCornersClear) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A wide picture: left half red, right half blue; filling the square keeps its middle.
    QImage wide(80, 40, QImage::Format_RGB32);
    wide.fill(Qt::red);
    for (int y = 0; y < 40; ++y)
        for (int x = 40; x < 80; ++x)
            wide.setPixelColor(x, y, Qt::blue);
    const QString file = dir.filePath(QStringLiteral("me.png"));
    ASSERT_TRUE(wide.save(file));

    AvatarPicture picture;
    QSignalSpy loaded(&picture, &AvatarPicture::loadedChanged);
    EXPECT_TRUE(picture.roundPicture(QSize(40, 40)).isNull()); // nothing to show yet
    picture.setSource(QUrl::fromLocalFile(file));
    // The check comes directly after setSource with no event loop in between, so a local file has
    // to be loaded by the time that call returns.
    ASSERT_TRUE(picture.loaded());
    EXPECT_EQ(loaded.count(), 1);

    const QImage round = picture.roundPicture(QSize(40, 40));
    ASSERT_EQ(round.size(), QSize(40, 40));
    // The circle has radius 20 around the middle of the square. A corner lies about 28 away, so it
    // must be fully transparent.
    EXPECT_EQ(round.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(round.pixelColor(39, 39).alpha(), 0);
    // At height 40 the picture needs no scaling, and 20 columns are cut from each side. Output
    // column 10 is then source column 30, still red, and column 30 is source column 50, already
    // blue.
    EXPECT_EQ(round.pixelColor(10, 20), QColor(Qt::red));
    EXPECT_EQ(round.pixelColor(30, 20), QColor(Qt::blue));
    EXPECT_TRUE(picture.roundPicture(QSize()).isNull());

    picture.setSource(QUrl(QStringLiteral("ftp://example.invalid/me.png"))); // not loaded
    // The earlier picture was loaded, so a source that is not accepted must also clear that state.
    EXPECT_FALSE(picture.loaded());
}

TEST(Icons, EveryNamedIconRendersInItsTint) {
    const char* names[] = {"IconAdd",        "IconAlert",     "IconArrowRight", "IconCheck",
                           "IconChevronDown", "IconClock",    "IconCopy",       "IconDownload",
                           "IconFileAudio",  "IconInfo",      "IconLogin",      "IconMail",
                           "IconMic",        "IconQuit",      "IconSliders",    "IconStrength",
                           "IconTick",       "IconTrash",     "IconUpload",     "IconVideo",
                           "IconVoice",      "IconWave",      "IconWindow",     "LogoMark",
                           "MenuBarOn",      "MenuBarOff"};
    const QColor tint(0xB4541A);
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const QImage image = renderIcon(QString::fromLatin1(name), QSize(24, 24), tint);
        ASSERT_FALSE(image.isNull());
        // Counts pixels that are at least half opaque, to tell a drawn icon from a blank image of
        // the right size.
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() >= 128)
                    ++inked;
                // Only fully opaque pixels are compared with the tint. At soft edges, rounding
                // with partial alpha can shift the colour slightly.
                if (pixel.alpha() == 255) {
                    EXPECT_EQ(pixel.rgb(), tint.rgb());
                }
            }
        }
        EXPECT_GT(inked, 4);
    }
    EXPECT_TRUE(renderIcon(QStringLiteral("NoSuchIcon"), QSize(24, 24), tint).isNull());
    // Untinted artwork keeps its own colours.
    const QImage logo = renderIcon(QStringLiteral("LogoMark"), QSize(32, 32), QColor());
    // The invalid QColor passed above asks for no tint. The pixel lies near the left edge at half
    // height, and the expected green is far from the tint used before.
    EXPECT_EQ(logo.pixelColor(2, 16).rgb(), QColor(0x1F7A4D).rgb());
}
