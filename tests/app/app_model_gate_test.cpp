// The sign-in gate with a configured auth backend (linked with calmora_config_gated): the engine
// runs on demand while signed out, with noise removal and the voice chain off.
#include "support/app_model_fixture.h"

#include "app/configuration.h"

#include <QSignalSpy>

using namespace calmora;
using namespace calmora::testing;
using namespace calmora::audio::testing;
using State = calmora::AccountManager::State;

namespace {

// Moves the account between its states by hand and checks how the sign-in gate acts on the engine
// and on the panel. The gate switches engine parameters and never the engine itself: a recorder
// starts it in any state, and signing in turns noise removal and the voice chain on without a
// restart.
class Gate : public AppModelFixture {
protected:
    Gate() : AppModelFixture(audio::Backend::Simulated) {}
};

TEST_F(Gate, SignedOutTheEngineRunsWithNoiseRemovalAndVoiceOff) {
    ASSERT_TRUE(Calmora::Supabase::isConfigured());
    QSettings settings(QStringLiteral("Calmora"), QStringLiteral("Calmora"));
    settings.setValue(QStringLiteral("composerActivePreset"), QStringLiteral("studio"));
    // Written out before the model reads it. With \"studio\" active, a voice chain that is off can
    // be put down to the gate and not to the preset.
    settings.sync();
    rig->openRecorder(kVirtualMic);
    AppModel& m = startModel();
    m.account()->setStateForTesting(State::SignedOut);
    ASSERT_TRUE(waitFor([&] { return m.isProcessing(); })) << m.lastError().toStdString();
    EXPECT_TRUE(m.needsSignIn());
    EXPECT_FALSE(m.isCleaning());
    EXPECT_FALSE(engineCalls().denoise);
    EXPECT_FALSE(engineCalls().voiceEnabled);

    QSignalSpy cleaning(&m, &AppModel::isCleaningChanged);
    QSignalSpy needs(&m, &AppModel::needsSignInChanged);
    m.account()->setStateForTesting(State::SignedIn, QStringLiteral("ada@example.invalid"));
    EXPECT_FALSE(m.needsSignIn());
    EXPECT_TRUE(m.isCleaning());
    EXPECT_TRUE(engineCalls().denoise);
    EXPECT_TRUE(engineCalls().voiceEnabled);
    EXPECT_GE(cleaning.count(), 1);
    EXPECT_GE(needs.count(), 1);
    settle();
    EXPECT_EQ(engineCalls().starts, 1) << "signing in needs no restart";
    EXPECT_EQ(engineCalls().stops, 0);

    // A sign-in under way counts as signed out, so cleaning ends at once.
    m.account()->setStateForTesting(State::SigningIn);
    EXPECT_TRUE(m.needsSignIn());
    EXPECT_FALSE(engineCalls().denoise);
}

TEST_F(Gate, AnEndedBrowserSignInAsksForThePanelWhenItIsHidden) {
    AppModel& m = startModel();
    QSignalSpy reopen(&m, &AppModel::panelReopenRequested);
    m.account()->setStateForTesting(State::SigningIn);
    m.account()->setStateForTesting(State::SignedIn, QStringLiteral("ada@example.invalid"));
    EXPECT_EQ(reopen.count(), 0) << "not at once";
    // Runs the event loop, which the delayed request needs, for at most 5 seconds.
    EXPECT_TRUE(reopen.wait(5000));
    EXPECT_EQ(reopen.count(), 1);

    // Only leaving SigningIn asks for the panel, so this step must add no request.
    m.account()->setStateForTesting(State::SignedOut); // not after a browser sign-in
    m.account()->setStateForTesting(State::SigningIn);
    m.setPanelVisible(true);
    m.account()->setStateForTesting(State::SignedOut);
    // Waits a full second, so that a delayed request would still be caught.
    EXPECT_FALSE(reopen.wait(1000)) << "the panel is open already";
    EXPECT_EQ(reopen.count(), 1);
}

} // namespace
