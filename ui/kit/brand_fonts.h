// The two brand type families: Geist for text below 18 px, Newsreader for display sizes.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace calmora {

// The brand face for a size in logical pixels and a weight, at that fixed pixel size (it does
// not follow the desktop's font scaling). Below 18: Geist Medium, SemiBold, Bold (bold and
// heavier) or Regular (every lighter weight); from 18 on: Newsreader Regular for the normal
// weight, Newsreader Medium for every other. The face is chosen by its style name, so a missing
// face falls back to the platform's font instead of a synthesised bold. [main]
QFont brandFont(double pixelSize, QFont::Weight weight);

namespace BrandFonts {

// Registers for this process the TrueType files of the brand families found in `resourceDir`
// (top level, then its "Fonts" folder): files named "Geist…" or "Newsreader…" (case-sensitive)
// ending in ".ttf". A file that cannot be registered is skipped. Returns the paths registered,
// in that order. [main, after the QGuiApplication exists]
QStringList registerFonts(const QString& resourceDir);

// The folder of the fonts built into the application.
inline constexpr const char* kBuiltInResourceDir = ":/calmora";

} // namespace BrandFonts
} // namespace calmora
