import QtQuick
import QtQuick.Layouts
import Calmora

// One usage figure: an icon and title over the value in the display face.
Rectangle {
    id: tile

    property string title
    property string icon
    property string value

    Layout.fillWidth: true
    Layout.preferredWidth: 1
    implicitHeight: column.implicitHeight + 32
    radius: 12
    color: Theme.panel
    border.color: Theme.hairline
    border.width: 1

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        RowLayout {
            spacing: 6
            HIcon {
                name: tile.icon
                size: 13
                color: Theme.muted
            }
            BrandText {
                text: tile.title
                size: 12
                color: Theme.muted
            }
        }
        BrandText {
            objectName: "tileValue"
            text: tile.value
            size: 22
            weight: Font.DemiBold
        }
    }
}
