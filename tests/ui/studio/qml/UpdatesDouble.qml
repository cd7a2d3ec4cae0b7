import QtQuick

// Stands in for UpdateChecker with its property names; the state is the enum's key.
QtObject {
    property string state: "Idle"
    property string availableVersion
    property string currentVersion: "1.4"
    property var checks: []
    property int downloads: 0

    function check(force) { checks = checks.concat([force === true]); }
    function download() { ++downloads; }
}
