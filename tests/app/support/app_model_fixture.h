// A fixture for tests of the application model with the real engine: the engine runs with the
// stand-in denoiser of the engine tests, on the audio rig of the chosen backend (the simulation,
// or the private PulseAudio server), with its calls counted (recording_engine_api.h). User
// settings and files start empty in every test.
#pragma once

#include "app/app_model.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/audio/test_audio_rig.h"
#include "support/app_test_environment.h"
#include "support/recording_engine_api.h"
#include "support/test_denoiser.h"

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// Skips the rest of the test on PulseAudio: it needs the simulation's controls, or it tests the
// model alone, which the simulation build covers.
#define CALMORA_REQUIRE_SIMULATION()                                                             \
    if (sim() == nullptr) GTEST_SKIP() << "runs on the simulation only"

namespace calmora::testing {

class AppModelFixture : public ::testing::Test {
protected:
    explicit AppModelFixture(audio::Backend backend) : m_backend(backend) {}

    void SetUp() override {
        clearUserSettings();
        clearAppSupportDirectory();
        engineCalls().reset();
        std::string whyNot;
        rig = audio::testing::AudioRig::create(m_backend, whyNot);
        if (!rig) GTEST_SKIP() << whyNot;
        audio::setCurrentAudioSystem(rig->system());
    }

    void TearDown() override {
        model.reset();
        engineCalls().holdCreate = false;
        engineCalls().holdStart = false;
        if (rig) rig->settle();
        QCoreApplication::processEvents();
        rig.reset();
        audio::setCurrentAudioSystem(nullptr);
    }

    // The simulation, or null on PulseAudio.
    audio::SimulatedSystem* sim() const {
        return dynamic_cast<audio::SimulatedSystem*>(rig->system().get());
    }

    // The environment of a model under test: the counting engine table, no timers.
    AppModel::Environment environment() {
        AppModel::Environment env;
        env.engine = &recordingEngineApi();
        env.uptimeSeconds = [this] { return uptime; };
        env.wallClock = [this] { return now; };
        env.launchAtLogin.emplace(appTestRoot() + QStringLiteral("/config/autostart"),
                                  QStringLiteral("/usr/bin/calmora"));
        env.runTimers = false;
        return env;
    }

    AppModel& makeModel(AppModel::Environment env) {
        model = std::make_unique<AppModel>(std::move(env));
        return *model;
    }
    AppModel& makeModel() { return makeModel(environment()); }

    // Starts the model and waits until the engine is there.
    AppModel& startModel(AppModel::Environment env) {
        AppModel& m = makeModel(std::move(env));
        m.start();
        EXPECT_TRUE(waitFor([&] { return m.engineState() != AppModel::EngineState::Loading; }));
        return m;
    }
    AppModel& startModel() { return startModel(environment()); }

    // Runs the main thread's events until `done()` holds; false after a generous 10 s without.
    bool waitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return done();
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Everything the backend has seen so far has reached the model, and every queued engine
    // result has been published.
    void settle() {
        for (int round = 0; round < 2; ++round) {
            rig->settle();
            QCoreApplication::processEvents();
            model->waitForEngineQueue();
            QCoreApplication::processEvents();
        }
    }

    QVariant storedSetting(const char* key) {
        QSettings settings(QStringLiteral("Calmora"), QStringLiteral("Calmora"));
        return settings.value(QLatin1String(key));
    }

    double uptime = 1000.0;
    QDateTime now = QDateTime(QDate(2026, 3, 9), QTime(12, 0));
    ScopedTestDenoiser denoiser;
    std::unique_ptr<audio::testing::AudioRig> rig;
    std::unique_ptr<AppModel> model;

private:
    audio::Backend m_backend;
};

} // namespace calmora::testing
