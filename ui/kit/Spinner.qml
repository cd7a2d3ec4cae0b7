import QtQuick
import QtQuick.Controls
import Calmora

// A small indeterminate progress indicator; it animates only while it can be seen.
BusyIndicator {
    id: spinner

    property real size: 14
    property color color: Theme.muted

    implicitWidth: size
    implicitHeight: size
    padding: 0
    running: visible && Window.window !== null && Window.window.visible
    palette.dark: color
}
