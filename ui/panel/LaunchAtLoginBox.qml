import QtQuick
import QtQuick.Controls
import Calmora

// "Launch at login": asks the model to change the setting and then shows what the model holds,
// so a change the system refused does not stay ticked.
CheckBox {
    id: box

    required property var model

    text: "Launch at login"
    checked: model.launchAtLogin
    padding: 0
    spacing: 6
    onToggled: {
        model.setLaunchAtLogin(checked);
        checked = Qt.binding(function() { return box.model.launchAtLogin; });
    }

    indicator: Rectangle {
        implicitWidth: 14
        implicitHeight: 14
        x: box.leftPadding
        y: (box.height - height) / 2
        radius: 3
        color: box.checked ? Theme.brand : Theme.surface
        border.width: 1
        border.color: box.checked ? Theme.brand : Theme.hairline
        HIcon {
            anchors.centerIn: parent
            visible: box.checked
            name: "IconTick"
            size: 11
            color: Theme.onInk
        }
    }
    contentItem: BrandText {
        text: box.text
        size: 12
        leftPadding: box.indicator.width + box.spacing
        verticalAlignment: Text.AlignVCenter
    }
}
