import QtQuick
import QtQuick.Layouts
import Calmora

// A small capsule with an icon and one line of text.
Rectangle {
    id: chip

    property string icon
    property string text

    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 10
    radius: height / 2
    color: Theme.panel
    border.color: Theme.hairline
    border.width: 1

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 6
        HIcon {
            name: chip.icon
            size: 12
            color: Theme.muted
        }
        BrandText {
            objectName: "chipText"
            text: chip.text
            size: 11
            weight: Font.Medium
            maximumLineCount: 1
            elide: Text.ElideRight
            Layout.maximumWidth: 260
        }
    }
}
