/*
 * Maps a requested size and weight to one of the shipped brand faces, and registers the font files
 * that supply them. brandFont() asks faceFor() for the face and builds a QFont from it. The faces
 * can only be found once registerFonts() has added their files to the font database.
 */
#include "ui/kit/brand_fonts.h"

#include <QDir>
#include <QFontDatabase>

#include <algorithm>

namespace calmora {

namespace {

struct Face {
    const char* family;
    const char* style;
    QFont::Weight weight;
};

Face faceFor(double pixelSize, QFont::Weight weight) {
    // The size is compared before brandFont() rounds it: 17.6 still selects Geist, although the
    // font is then set to 18 pixels.
    if (pixelSize >= 18.0) {
        return weight == QFont::Normal ? Face{"Newsreader", "Regular", QFont::Normal}
                                       : Face{"Newsreader", "Medium", QFont::Medium};
    }
    switch (weight) {
    case QFont::Medium:
        return {"Geist", "Medium", QFont::Medium};
    case QFont::DemiBold:
        return {"Geist", "SemiBold", QFont::DemiBold};
    case QFont::Bold:
    case QFont::ExtraBold:
    case QFont::Black:
        return {"Geist", "Bold", QFont::Bold};
    default:
        return {"Geist", "Regular", QFont::Normal};
    }
}

} // namespace

QFont brandFont(double pixelSize, QFont::Weight weight) {
    const Face face = faceFor(pixelSize, weight);
    QFont font(QString::fromLatin1(face.family));
    font.setStyleName(QString::fromLatin1(face.style));
    // This is the weight of the chosen face, not the one requested, so it agrees with the style
    // name: Bold at 24 pixels becomes Newsreader Medium with weight Medium.
    font.setWeight(face.weight);
    // Qt rounds pixel sizes; the fraction would only matter below a pixel.
    font.setPixelSize(std::max(1, static_cast<int>(pixelSize + 0.5)));
    // No faux bold or oblique when a face is missing.
    font.setStyleStrategy(QFont::PreferMatch);
    return font;
}

namespace BrandFonts {

QStringList registerFonts(const QString& resourceDir) {
    QStringList registered;
    const QDir top(resourceDir);
    for (const QDir& dir : {top, QDir(top.filePath(QStringLiteral("Fonts")))}) {
        const QStringList names = dir.entryList(QDir::Files, QDir::Name);
        for (const QString& name : names) {
            const bool brand = name.startsWith(QLatin1String("Geist")) ||
                               name.startsWith(QLatin1String("Newsreader"));
            if (!brand || !name.endsWith(QLatin1String(".ttf")))
                continue;
            const QString path = dir.filePath(name);
            // addApplicationFont() returns -1 on failure.
            if (QFontDatabase::addApplicationFont(path) >= 0)
                registered.append(path);
        }
    }
    return registered;
}

} // namespace BrandFonts
} // namespace calmora
