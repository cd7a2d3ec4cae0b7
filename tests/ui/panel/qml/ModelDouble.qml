import QtQuick
import Calmora

// Stands in for AppModel with its property names, in the state "everything ready, idle".
QtObject {
    property var devices: [{ uid: "mic-a", name: "Desk mic" }, { uid: "mic-b", name: "Headset" }]
    property string selectedMicUID: "mic-a"
    property bool noiseCancellation: true
    property real strength: 1.0
    property int driverState: AppModel.DriverState.Ready
    property string driverMessage
    property int micPermission: AppModel.MicPermission.Granted
    property int engineState: AppModel.EngineState.Ready
    property bool micInUse: false
    property bool isProcessing: false
    property bool calmoraIsDefaultInput: false
    property string lastError
    property real inputLevelDb: -120
    property real outputLevelDb: -120
    property int latencyMs: 0
    property bool launchAtLogin: false
    property bool needsSignIn: false
    property bool isCleaning: isProcessing && noiseCancellation && !needsSignIn
    property bool panelVisible: false
    property bool refuseLaunchAtLogin: false
    property var calls: []
    property AccountDouble account: AccountDouble {}
    property QtObject composer: QtObject {
        property var custom: []
        property string activeID: "natural"
    }

    function record(call) { calls = calls.concat([call]); }
    function installDriver() { record(["installDriver"]); }
    function makeCalmoraDefaultInput() { record(["makeCalmoraDefaultInput"]); }
    function setLaunchAtLogin(enabled) {
        record(["setLaunchAtLogin", enabled]);
        if (!refuseLaunchAtLogin)
            launchAtLogin = enabled;
    }
    function updateMeterTimer() {}
}
