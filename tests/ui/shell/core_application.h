// A QCoreApplication for the shell's GoogleTest executables, which only start and watch processes.
// Include in exactly one source of the executable.
#pragma once

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <memory>

namespace calmora::test {

class CoreApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "calmora-shell-test";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QCoreApplication> m_app;
};

inline ::testing::Environment* const kCoreApplication =
    ::testing::AddGlobalTestEnvironment(new CoreApplicationEnvironment);

} // namespace calmora::test
