// A QApplication for GoogleTest executables of the UI, on the offscreen platform and the FFmpeg
// media backend (as the application) unless the environment names others. Include in exactly one
// source of the executable.
#pragma once

#include "qt_test_application.h"

#include <QApplication>

namespace calmora::test {

class QtApplicationEnvironment : public QtTestApplication<QApplication> {
public:
    QtApplicationEnvironment() : QtTestApplication("calmora-ui-test") {}

protected:
    void prepare() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
            qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    }
};

inline ::testing::Environment* const kQtApplication =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

} // namespace calmora::test
