import QtQuick
import QtQuick.Controls
import Calmora

// A small on/off switch in the brand colours.
Switch {
    id: control

    padding: 0
    spacing: 0
    // The switch is its indicator alone: its size, so that layouts leave room for it.
    implicitWidth: indicator.implicitWidth
    implicitHeight: indicator.implicitHeight
    indicator: Rectangle {
        implicitWidth: 32
        implicitHeight: 18
        x: control.leftPadding
        y: (control.height - height) / 2
        radius: height / 2
        color: control.checked ? Theme.brand : Theme.meterTrack
        border.width: 1
        border.color: control.checked ? Theme.brand : Theme.hairline
        opacity: control.enabled ? 1 : 0.5

        Rectangle {
            width: 14
            height: 14
            radius: 7
            y: 2
            x: control.checked ? parent.width - width - 2 : 2
            color: control.checked ? Theme.onInk : Theme.surface
            border.width: control.checked ? 0 : 1
            border.color: Theme.hairline
        }
    }
    contentItem: Item {}
}
