// Test programs of the application model link this: before the first test it points
// XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME into a fresh temporary folder (removed at
// the end) and creates a QCoreApplication, so that QSettings("Calmora", "Calmora") and
// appSupportDirectory() never touch the user's own files.
//
// QSettings reads XDG_CONFIG_HOME once per process: tests empty the settings between cases with
// clearUserSettings() instead of moving the folder.
#pragma once

#include <QString>

namespace calmora::testing {

// The temporary root ($root/config, $root/data, $root/cache).
QString appTestRoot();

// Removes every key of QSettings("Calmora", "Calmora") and writes the file.
void clearUserSettings();

// Removes $XDG_DATA_HOME/Calmora with everything in it.
void clearAppSupportDirectory();

} // namespace calmora::testing
