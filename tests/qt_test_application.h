// A Qt application object (QCoreApplication, QApplication, ...) for a GoogleTest executable: made
// before its first test and destroyed after its last. Register one per executable.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace calmora::test {

template <class App> class QtTestApplication : public ::testing::Environment {
public:
    explicit QtTestApplication(std::string name) : m_name(std::move(name)) {}

    void SetUp() override {
        prepare();
        m_argv[0] = m_name.data();
        m_app = std::make_unique<App>(m_argc, m_argv);
    }
    void TearDown() override { m_app.reset(); }

protected:
    // Runs before the application object exists (environment variables Qt reads at start).
    virtual void prepare() {}

private:
    std::string m_name;
    int m_argc = 1;
    char* m_argv[2] = {nullptr, nullptr};
    std::unique_ptr<App> m_app;
};

} // namespace calmora::test
