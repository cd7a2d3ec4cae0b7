import QtQuick

// Stands in for AppModel where a test needs states it cannot reach on cue; the preset store and
// the statistics are real.
QtObject {
    property bool needsSignIn: false
    property bool isCleaning: false
    property bool isProcessing: false
    property var selectedDevice: null
    property var account: null
    property var composer: null
    property var stats: null
    property var cleaner: null
    property var updates: null
}
