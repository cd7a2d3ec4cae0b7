import QtQuick
import QtQuick.Controls
import Calmora

// A text field of the e-mail form: brand font, placeholder inside, panel fill, hairline border.
TextField {
    font: Theme.brandFont(12, Font.Normal)
    color: Theme.ink
    placeholderTextColor: Theme.muted
    selectByMouse: true
    leftPadding: 10
    rightPadding: 10
    topPadding: 8
    bottomPadding: 8
    background: Rectangle {
        radius: 8
        color: Theme.panel
        border.width: 1
        border.color: Theme.hairline
    }
}
