import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtMultimedia
import Calmora

// The preview's picture (or, for sound, a caption) on a surface of the theme, with inline
// controls: play/pause, position, time and, for video, full screen (Esc leaves it).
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
        color: Theme.surface
        border.width: view.fullScreen ? 0 : 1
        border.color: Theme.hairline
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
                color: Theme.ink
                Layout.alignment: Qt.AlignHCenter
            }
            BrandText {
                objectName: "captionText"
                text: view.player && view.player.showCleaned ? "Cleaned audio" : "Original audio"
                size: 13
                weight: Font.Medium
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
                    color: Theme.ink
                    font.pixelSize: 13
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: if (view.player) view.player.togglePlay()
            }
            BrandSlider {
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
            }
            Text {
                objectName: "time"
                text: view.player ? view.formatTime(view.player.position / 1000) + " / "
                                    + view.formatTime(view.player.duration / 1000) : ""
                color: Theme.muted
                font: Theme.brandFont(11)
            }
            AbstractButton {
                objectName: "fullScreen"
                visible: !view.audioOnly
                implicitWidth: 24
                implicitHeight: 24
                Accessible.name: view.fullScreen ? "Exit full screen" : "Full screen"
                // Four corner marks, drawn: no font of the desktop can be counted on for them.
                // Into full screen they sit in the corners; out of it they are turned inwards.
                contentItem: Item {
                    Item {
                        anchors.centerIn: parent
                        width: 12
                        height: 12
                        Repeater {
                            model: 4
                            Item {
                                required property int index
                                readonly property bool atRight: index % 2 === 1
                                readonly property bool atBottom: index >= 2
                                x: atRight ? 8 : 0
                                y: atBottom ? 8 : 0
                                width: 4
                                height: 4
                                Rectangle {
                                    y: parent.atBottom !== view.fullScreen ? 2.5 : 0
                                    width: 4
                                    height: 1.5
                                    color: Theme.ink
                                }
                                Rectangle {
                                    x: parent.atRight !== view.fullScreen ? 2.5 : 0
                                    width: 1.5
                                    height: 4
                                    color: Theme.ink
                                }
                            }
                        }
                    }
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
