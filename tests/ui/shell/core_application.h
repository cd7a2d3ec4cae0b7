// A QCoreApplication for the shell's GoogleTest executables, which only start and watch processes.
// Include in exactly one source of the executable.
#pragma once

#include "qt_test_application.h"

#include <QCoreApplication>

namespace calmora::test {

inline ::testing::Environment* const kCoreApplication = ::testing::AddGlobalTestEnvironment(
    new QtTestApplication<QCoreApplication>("calmora-shell-test"));

} // namespace calmora::test
