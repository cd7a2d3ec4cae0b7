import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// A voice preset on the home page; the active one is ticked and outlined in the accent.
AbstractButton {
    id: card

    property var preset
    property bool active: false

    objectName: "preset-" + (preset ? preset.id : "")
    padding: 12
    implicitHeight: Math.max(64, column.implicitHeight + 24)
    hoverEnabled: true
    Accessible.name: preset ? preset.displayName : ""
    opacity: down ? 0.85 : 1

    contentItem: Item {
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 3
            RowLayout {
                Layout.fillWidth: true
                spacing: 4
                BrandText {
                    objectName: "presetName"
                    text: card.preset ? card.preset.displayName : ""
                    size: 13
                    weight: Font.DemiBold
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                HIcon {
                    objectName: "activeCheck"
                    visible: card.active
                    name: "IconCheck"
                    size: 13
                    color: Theme.accent
                }
            }
            BrandText {
                text: card.preset ? card.preset.summary : ""
                size: 10
                opacity: 0.75
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
    }
    background: Rectangle {
        radius: 10
        color: card.active ? Theme.accentSoft : Theme.panel
        border.width: card.active ? 1.5 : 1
        border.color: card.active ? Theme.accent : Theme.hairline
    }
}
