import QtQuick
import QtQuick.Window
import Calmora

// The panel's window: as tall as the panel's content, 336 wide. The shell decides its flags,
// where it goes and when it shows.
Window {
    id: window

    required property var model

    signal hideRequested()
    signal studioRequested()
    signal quitRequested()

    title: "Calmora"
    width: 336
    height: view.implicitHeight
    minimumWidth: 336
    maximumWidth: 336
    minimumHeight: height
    maximumHeight: height
    color: Theme.panel

    MenuView {
        id: view
        objectName: "menuView"
        anchors.fill: parent
        model: window.model
        onStudioRequested: window.studioRequested()
        onQuitRequested: window.quitRequested()
    }
    Shortcut {
        sequence: "Escape"
        onActivated: window.hideRequested()
    }
}
