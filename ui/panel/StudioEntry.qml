import QtQuick
import QtQuick.Layouts
import Calmora

// The way into the Studio window: a full-width card that is one button.
Rectangle {
    id: entry

    signal clicked()

    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 24
    radius: 10
    color: Theme.surface
    border.width: 1
    border.color: Theme.hairline
    opacity: tap.pressed ? 0.7 : 1

    Accessible.role: Accessible.Button
    Accessible.name: "Calmora Studio"

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        HIcon {
            name: "IconWindow"
            size: 16
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            BrandText {
                text: "Calmora Studio"
                size: 12
                weight: Font.DemiBold
            }
            BrandText {
                text: "Clean videos and recordings, make voice presets"
                size: 11
                color: Theme.muted
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        HIcon {
            name: "IconArrowRight"
            size: 13
            color: Theme.muted
            Layout.leftMargin: 4
        }
    }
    TapHandler {
        id: tap
        onTapped: entry.clicked()
    }
    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
}
