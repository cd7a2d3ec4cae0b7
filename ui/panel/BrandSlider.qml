import QtQuick
import QtQuick.Controls
import Calmora

// A continuous slider in the brand colours.
Slider {
    id: control

    padding: 0
    implicitHeight: 18
    background: Rectangle {
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        width: control.availableWidth
        height: 4
        radius: 2
        color: Theme.meterTrack

        Rectangle {
            width: control.visualPosition * parent.width
            height: parent.height
            radius: 2
            color: control.enabled ? Theme.brand : Theme.muted
        }
    }
    handle: Rectangle {
        x: control.leftPadding + control.visualPosition * (control.availableWidth - width)
        y: control.topPadding + (control.availableHeight - height) / 2
        width: 14
        height: 14
        radius: 7
        color: Theme.surface
        border.width: 1
        border.color: control.enabled ? Theme.brand : Theme.hairline
    }
}
