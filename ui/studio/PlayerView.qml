import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtMultimedia
import Calmora

// The preview's picture (or, for sound, a dark panel with a caption) with inline controls:
// play/pause, position, time and, for video, full screen (Esc leaves it).
Item {
    id: view

    property var player: null
    property bool audioOnly: true
    property bool fullScreen: false
    // Formats seconds as "m:ss"; the clean page passes the cleaner's.
    property var formatTime: function(seconds) { return ""; }

    function leaveFullScreen() {
        if (!fullScreen)
            return;
        fullScreen = false;
        if (Window.window)
            Window.window.showNormal();
    }

    Rectangle {
        id: frame
        objectName: "frame"
        parent: view.fullScreen && view.Window.window ? view.Window.window.contentItem : view
        anchors.fill: parent
        z: 1000
        radius: view.fullScreen ? 0 : 12
        color: "#111111"
        clip: true

        VideoOutput {
            id: video
            objectName: "video"
            anchors.fill: parent
            anchors.bottomMargin: controls.height
            visible: !view.audioOnly
            fillMode: VideoOutput.PreserveAspectFit
            Component.onCompleted: if (view.player) view.player.videoOutput = video
        }

        // The caption takes no input, so the controls stay usable under it.
        ColumnLayout {
            objectName: "caption"
            visible: view.audioOnly
            anchors.centerIn: parent
            anchors.verticalCenterOffset: -20
            spacing: 8
            opacity: 0.85
            enabled: false
            HIcon {
                name: "IconFileAudio"
                size: 34
                color: "white"
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                objectName: "captionText"
                text: view.player && view.player.showCleaned ? "Cleaned audio" : "Original audio"
                color: "white"
                font: Theme.brandFont(13, Font.Medium)
                Layout.alignment: Qt.AlignHCenter
            }
        }

        RowLayout {
            id: controls
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 8
            height: 28
            spacing: 8

            AbstractButton {
                objectName: "playPause"
                implicitWidth: 24
                implicitHeight: 24
                Accessible.name: view.player && view.player.playing ? "Pause" : "Play"
                contentItem: Text {
                    text: view.player && view.player.playing ? "\u275A\u275A" : "\u25B6"
                    color: "white"
                    font.pixelSize: 13
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: if (view.player) view.player.togglePlay()
            }
            Slider {
                id: position
                objectName: "position"
                Layout.fillWidth: true
                from: 0
                to: view.player ? Math.max(1, view.player.duration) : 1
                value: view.player ? view.player.position : 0
                onMoved: {
                    view.player.seek(value);
                    value = Qt.binding(function() { return view.player ? view.player.position : 0; });
                }
                background: Rectangle {
                    x: position.leftPadding
                    y: position.topPadding + (position.availableHeight - height) / 2
                    width: position.availableWidth
                    height: 3
                    radius: 1.5
                    color: Qt.rgba(1, 1, 1, 0.25)
                    Rectangle {
                        width: position.visualPosition * parent.width
                        height: parent.height
                        radius: 1.5
                        color: "white"
                    }
                }
                handle: Rectangle {
                    x: position.leftPadding + position.visualPosition * (position.availableWidth - width)
                    y: position.topPadding + (position.availableHeight - height) / 2
                    width: 10
                    height: 10
                    radius: 5
                    color: "white"
                }
            }
            Text {
                objectName: "time"
                text: view.player ? view.formatTime(view.player.position / 1000) + " / "
                                    + view.formatTime(view.player.duration / 1000) : ""
                color: "white"
                opacity: 0.85
                font: Theme.brandFont(11)
            }
            AbstractButton {
                objectName: "fullScreen"
                visible: !view.audioOnly
                implicitWidth: 24
                implicitHeight: 24
                Accessible.name: view.fullScreen ? "Exit full screen" : "Full screen"
                contentItem: Text {
                    text: view.fullScreen ? "\u2921" : "\u26F6"
                    color: "white"
                    font.pixelSize: 13
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: {
                    if (view.fullScreen) {
                        view.leaveFullScreen();
                    } else if (view.Window.window) {
                        view.fullScreen = true;
                        view.Window.window.showFullScreen();
                    }
                }
            }
        }
    }

    Shortcut {
        sequence: "Esc"
        enabled: view.fullScreen
        onActivated: view.leaveFullScreen()
    }
    Component.onDestruction: leaveFullScreen()
}
