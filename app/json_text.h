// Small pieces for JSON written by hand where the order of keys matters (QJsonObject sorts them).
#pragma once

#include <QByteArray>
#include <QString>

namespace calmora::json_text {

// Appends `text` as a JSON string literal: quote, backslash and control characters escaped, the
// rest as UTF-8.
void appendString(QByteArray& out, const QString& text);

// Appends a finite number in its shortest form that reads back exactly; false (nothing appended)
// for NaN and infinities, which JSON cannot hold.
bool appendNumber(QByteArray& out, double value);

} // namespace calmora::json_text
