#include "app/json_text.h"

#include <QLocale>

#include <cmath>

namespace calmora::json_text {

void appendString(QByteArray& out, const QString& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
}

bool appendNumber(QByteArray& out, double value) {
    if (!std::isfinite(value)) return false;
    // 'g' with the shortest precision never uses the locale, and writes e.g. 0.35 and 1e+300,
    // both valid JSON.
    out += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
    return true;
}

} // namespace calmora::json_text
