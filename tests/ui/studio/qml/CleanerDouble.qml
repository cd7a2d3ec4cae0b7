import QtQuick

// Stands in for FileCleaner with its property names (the phase is the enum's key); records every
// call.
QtObject {
    property bool hasSource: false
    property url sourceURL
    property string sourceName
    property bool sourceIsVideo: false
    property real sourceDuration: 0
    property string phase: "Empty"
    property real progress: 0
    property string failureMessage
    property bool removeNoise: true
    property real strength: 0.8
    property string presetID: "natural"
    property url cleanedURL
    property url exportedURL
    property string exportError
    property string blockedReason
    property var exportFormats: sourceIsVideo ? ["video", "m4a", "wav"] : ["m4a", "wav"]
    property var calls: []

    function record(call) { calls = calls.concat([call]); }
    function callNames() { return calls.map(function(call) { return call[0]; }); }
    function load(url) { record(["load", url.toString()]); }
    function chooseFile() { record(["chooseFile"]); }
    function start() { record(["start"]); }
    function cancel() { record(["cancel"]); }
    function exportResult(format) { record(["exportResult", format]); }
    function revealExport() { record(["revealExport"]); }
    function formatDuration(seconds) { return "0:0" + Math.floor(seconds); }
}
