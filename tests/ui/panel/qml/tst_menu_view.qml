import QtQuick
import QtTest
import Calmora

TestCase {
    id: testCase
    name: "MenuView"
    width: 336
    height: 800
    visible: true
    when: windowShown

    Component {
        id: modelComponent
        ModelDouble {}
    }
    Component {
        id: viewComponent
        MenuView {}
    }

    // What a test made, destroyed newest first: a view goes before the stand-in it shows, which
    // would otherwise turn the live view's model into null and make its bindings throw.
    property var made: []

    function make(component, properties) {
        const object = component.createObject(testCase, properties || {});
        verify(object);
        made = made.concat([object]);
        return object;
    }

    function cleanup() {
        for (let i = made.length - 1; i >= 0; --i)
            made[i].destroy();
        made = [];
    }

    function makeView(state) {
        const model = make(modelComponent, state);
        return make(viewComponent, { model: model });
    }

    function child(view, name) {
        const item = findChild(view, name);
        verify(item, name);
        return item;
    }

    function texts(item) {
        let found = [];
        if (item.text !== undefined && item.visible && typeof item.text === "string"
                && item.text !== "")
            found.push(item.text);
        for (let i = 0; i < item.children.length; ++i) {
            if (item.children[i].visible)
                found = found.concat(texts(item.children[i]));
        }
        return found;
    }

    function test_setupStepAndStatus_data() {
        return [
            { tag: "checking", state: { driverState: AppModel.DriverState.Checking }, pill: "Setup", shows: "Checking audio driver\u2026" },
            { tag: "installing", state: { driverState: AppModel.DriverState.Installing }, pill: "Setup", shows: "Installing audio driver\u2026" },
            { tag: "not installed", state: { driverState: AppModel.DriverState.NotInstalled }, pill: "Setup", shows: "Install the audio driver" },
            { tag: "outdated", state: { driverState: AppModel.DriverState.Outdated }, pill: "Setup", shows: "Update driver" },
            { tag: "not loaded", state: { driverState: AppModel.DriverState.NotLoaded }, pill: "Setup", shows: "Finish setting up" },
            { tag: "failed", state: { driverState: AppModel.DriverState.Failed, driverMessage: "<b>x</b>" }, pill: "Setup", shows: "<b>x</b>" },
            { tag: "denied before loading", state: { micPermission: AppModel.MicPermission.Denied, engineState: AppModel.EngineState.Loading }, pill: "Setup", shows: "Microphone access is off" },
            { tag: "loading", state: { engineState: AppModel.EngineState.Loading }, pill: "Setup", shows: "Loading noise model\u2026" },
            { tag: "model failed", state: { engineState: AppModel.EngineState.Failed }, pill: "Setup", shows: "Noise model failed to load" },
            { tag: "sign in", state: { needsSignIn: true }, pill: "Setup", shows: "Sign in to start" },
            { tag: "unknown permission", state: { micPermission: AppModel.MicPermission.Unknown }, pill: "Standby", shows: "Noise cancellation" },
            { tag: "active", state: { isProcessing: true }, pill: "Active", shows: "Live" },
            { tag: "off", state: { isProcessing: true, noiseCancellation: false }, pill: "Off", shows: "Live" },
        ];
    }

    function test_setupStepAndStatus(data) {
        const view = makeView(data.state);
        compare(child(view, "statusLabel").text, data.pill);
        const shown = texts(view);
        verify(shown.indexOf(data.shows) >= 0, data.shows + " in " + JSON.stringify(shown));
        compare(child(view, "controls").active, data.pill !== "Setup");
    }

    function test_driverButtonInstalls() {
        const view = makeView({ driverState: AppModel.DriverState.NotInstalled });
        mouseClick(child(view, "driverButton"));
        compare(view.model.calls, [["installDriver"]]);
        verify(texts(view).indexOf(PlatformTexts.driverInstallMessage) >= 0);
    }

    function test_noErrorLineWithoutAnError() {
        const view = makeView();
        const line = child(view, "lastError");
        verify(!line.visible);
        // Layouts settle in the next frame (wrapped texts take their height once they have a
        // width): the panel's height is compared as drawn.
        waitForRendering(view);
        const height = view.implicitHeight;
        view.model.lastError = "<b>x</b> failed";
        verify(line.visible);
        compare(line.text, "<b>x</b> failed");
        compare(line.textFormat, Text.PlainText);
        waitForRendering(view);
        verify(view.implicitHeight > height);
        view.model.lastError = "";
        waitForRendering(view);
        compare(view.implicitHeight, height);
    }

    function test_accountChipNamesAndMenu() {
        const view = makeView();
        const account = view.model.account;
        verify(child(view, "launchAtLogin").visible);
        verify(!child(view, "accountChip").visible);
        account.email = "ana.maria@example.org";
        account.state = AccountManager.SignedIn;
        verify(child(view, "accountChip").visible);
        verify(!child(view, "launchAtLogin").visible);
        compare(child(view, "chipName").text, "ana.maria");

        const shown = menuSpy.count;
        menuSpy.choose = "Sign out";
        mouseClick(child(view, "accountChip"));
        compare(menuSpy.count, shown + 1);
        compare(menuSpy.items, ["Signed in", "ana.maria@example.org", "Launch at login", "Sign out"]);
        compare(menuSpy.disabled, ["Signed in", "ana.maria@example.org"]);
        compare(menuSpy.checked, []);
        // The action runs once the menu has closed, not inside it.
        compare(account.callNames(), []);
        tryCompare(account, "state", AccountManager.SignedOut);
        compare(account.callNames(), ["signOut"]);

        account.state = AccountManager.SignedIn;
        account.displayName = "<b>Ana</b> & Co";
        compare(child(view, "chipName").text, "<b>Ana</b> & Co");
        compare(child(view, "chipName").textFormat, Text.PlainText);
        view.model.launchAtLogin = true;
        menuSpy.choose = "Launch at login";
        mouseClick(child(view, "accountChip"));
        compare(menuSpy.items[0], "<b>Ana</b> & Co");
        compare(menuSpy.checked, ["Launch at login"]);
        tryCompare(view.model, "launchAtLogin", false);
    }

    function test_refusedLaunchAtLoginShowsTheModelsValue() {
        const view = makeView({ refuseLaunchAtLogin: true });
        const box = child(view, "launchAtLogin");
        mouseClick(box);
        compare(view.model.calls, [["setLaunchAtLogin", true]]);
        verify(!box.checked);
        view.model.refuseLaunchAtLogin = false;
        mouseClick(box);
        verify(box.checked);
        view.model.launchAtLogin = false;
        verify(!box.checked);
    }

    function test_strengthLabel_data() {
        return [
            { tag: "0.3399", strength: 0.3399, label: "Gentle" },
            { tag: "0.34", strength: 0.34, label: "Balanced" },
            { tag: "0.9499", strength: 0.9499, label: "Balanced" },
            { tag: "0.95", strength: 0.95, label: "Maximum" },
        ];
    }

    function test_strengthLabel(data) {
        const view = makeView({ strength: data.strength, noiseCancellation: false });
        compare(child(view, "strengthLabel").text, data.label);
        const slider = child(view, "strengthSlider");
        verify(!slider.enabled);
        fuzzyCompare(slider.value, data.strength, 1e-9);
    }

    function test_meterFill_data() {
        return [
            { tag: "-120", db: -120, fill: 0 }, { tag: "-60", db: -60, fill: 0 },
            { tag: "-30", db: -30, fill: 0.5 }, { tag: "-6", db: -6, fill: 0.9 },
            { tag: "0", db: 0, fill: 1 }, { tag: "3", db: 3, fill: 1 },
        ];
    }

    function test_meterFill(data) {
        const view = makeView({ isProcessing: true, inputLevelDb: data.db });
        const meter = child(view, "inputMeter");
        const track = findChild(meter, "meterTrack");
        const fill = findChild(meter, "meterFill");
        verify(track.width > 100);
        tryVerify(function() { return Math.abs(fill.width - track.width * data.fill) < 0.5; }, 1000);
    }

    function test_liveSectionAndDelay() {
        const view = makeView();
        verify(!child(view, "liveSection").visible);
        view.model.isProcessing = true;
        verify(child(view, "liveSection").visible);
        verify(!child(view, "delayLine").visible);
        view.model.latencyMs = 42;
        verify(child(view, "delayLine").visible);
        compare(child(view, "delayLine").text, "Added delay \u2248 42 ms");
    }

    function test_usageHint_data() {
        return [
            { tag: "default, in use", isDefault: true, inUse: true, tick: true, link: false, listening: false },
            { tag: "default, idle", isDefault: true, inUse: false, tick: true, link: false, listening: true },
            { tag: "not default, in use", isDefault: false, inUse: true, tick: false, link: true, listening: false },
            { tag: "not default, idle", isDefault: false, inUse: false, tick: false, link: true, listening: true },
        ];
    }

    function test_usageHint(data) {
        const view = makeView({ calmoraIsDefaultInput: data.isDefault, micInUse: data.inUse });
        compare(child(view, "tickIcon").visible, data.tick);
        compare(child(view, "infoIcon").visible, !data.tick);
        compare(child(view, "makeDefaultLink").visible, data.link);
        compare(child(view, "listeningLine").visible, data.listening);
        const hint = child(view, "hintText");
        if (data.isDefault) {
            compare(hint.text, PlatformTexts.defaultMicHint);
        } else {
            compare(hint.textFormat, Text.StyledText);
            verify(hint.text.indexOf("<b>Calmora Microphone</b>") >= 0);
            mouseClick(child(view, "makeDefaultLink"));
            compare(view.model.calls, [["makeCalmoraDefaultInput"]]);
        }
    }

    function test_presetPickerListsBuiltInsThenUserPresets() {
        const view = makeView();
        view.model.composer.custom = [{ id: "custom-1", name: "   " }, { id: "custom-2", name: "<b>Mine</b>" }];
        const picker = child(view, "voicePicker");
        compare(picker.currentText, "Natural");
        menuSpy.choose = "Untitled preset";
        mouseClick(picker);
        compare(menuSpy.items.length, 9);
        compare(menuSpy.items[0], "Natural");
        compare(menuSpy.items.slice(7), ["Untitled preset", "<b>Mine</b>"]);
        compare(menuSpy.checked, ["Natural"]);
        tryCompare(view.model.composer, "activeID", "custom-1");
        compare(picker.currentText, "Untitled preset");
    }

    function test_microphonePicker() {
        const view = makeView();
        const picker = child(view, "micPicker");
        compare(picker.currentText, "Desk mic");
        menuSpy.choose = "Headset";
        mouseClick(picker);
        compare(menuSpy.items, ["Desk mic", "Headset"]);
        tryCompare(view.model, "selectedMicUID", "mic-b");

        view.model.devices = [{ uid: "mic-x", name: "<b>x</b>" }];
        view.model.selectedMicUID = "mic-x";
        compare(picker.currentText, "<b>x</b>");
        view.model.devices = [];
        compare(picker.currentText, "");
        // Nothing to choose from: a click opens no (empty) menu.
        const shown = menuSpy.count;
        mouseClick(picker);
        compare(menuSpy.count, shown);
    }

    function test_switchWritesTheModelThenShowsIt() {
        const view = makeView();
        const toggle = child(view, "noiseSwitch");
        mouseClick(toggle);
        verify(!view.model.noiseCancellation);
        verify(!toggle.checked);
        view.model.noiseCancellation = true;
        verify(toggle.checked);
    }

    function test_quitAndStudioSignals() {
        const view = makeView();
        let quits = 0;
        let studios = 0;
        view.quitRequested.connect(function() { quits += 1; });
        view.studioRequested.connect(function() { studios += 1; });
        mouseClick(child(view, "quitButton"));
        compare(quits, 1);
        keyClick(Qt.Key_Q, Qt.ControlModifier);
        compare(quits, 2);
        mouseClick(child(view, "studioEntry"));
        compare(studios, 1);
    }
}
