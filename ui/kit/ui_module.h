// The QML module "Calmora": its types, its image provider and the look shared by its views.
#pragma once

class QQmlEngine;

namespace calmora::ui {

// Once per process, before the first QML engine: the Basic Controls style, the brand fonts.
// [main, after the QGuiApplication exists]
void initialize();

// Registers the module's types (once) and installs its icon provider into `engine`. [main]
void registerModule(QQmlEngine& engine);

} // namespace calmora::ui
