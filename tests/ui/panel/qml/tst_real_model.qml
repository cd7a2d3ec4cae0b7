import QtQuick
import QtTest
import Calmora

// The real panel over the real application model (simulated audio): no QML warning at all.
TestCase {
    id: testCase
    name: "RealMenuView"
    width: 336
    height: 800
    visible: true
    when: windowShown

    Component {
        id: viewComponent
        MenuView {}
    }

    function init() {
        failOnWarning(/.*/);
    }

    function test_panelOverTheRealModelHasNoWarnings() {
        const view = createTemporaryObject(viewComponent, testCase, { model: realModel });
        verify(view);
        realModel.start();
        tryVerify(function() { return realModel.engineState !== AppModel.EngineState.Loading; }, 60000);
        tryVerify(function() { return realModel.driverState !== AppModel.DriverState.Checking; }, 10000);
        const pill = findChild(view, "statusLabel");
        verify(["Active", "Off", "Standby", "Setup"].indexOf(pill.text) >= 0);
        wait(200);
    }
}
