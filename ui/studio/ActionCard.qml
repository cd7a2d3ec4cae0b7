import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// A shortcut to another page; `lime` draws it filled in ink.
AbstractButton {
    id: card

    property string iconName
    property string title
    property string detail
    property bool lime: false
    readonly property color content: lime ? Theme.onInk : Theme.ink

    Layout.fillWidth: true
    padding: 14
    hoverEnabled: true
    Accessible.name: title
    opacity: down ? 0.85 : 1

    contentItem: RowLayout {
        spacing: 12
        Rectangle {
            width: 40
            height: 40
            radius: 10
            color: card.lime ? Qt.rgba(Theme.onInk.r, Theme.onInk.g, Theme.onInk.b, 0.12)
                             : Theme.surface
            HIcon {
                anchors.centerIn: parent
                name: card.iconName
                size: 20
                color: card.content
            }
        }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            BrandText {
                objectName: "actionTitle"
                text: card.title
                size: 13
                weight: Font.DemiBold
                color: card.content
            }
            BrandText {
                objectName: "actionDetail"
                text: card.detail
                size: 11
                color: card.content
                opacity: 0.75
                maximumLineCount: 1
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        HIcon {
            name: "IconArrowRight"
            size: 14
            color: card.content
            opacity: 0.6
        }
    }
    background: Rectangle {
        radius: 12
        color: card.lime ? Theme.ink : Theme.panel
        border.width: card.lime ? 0 : 1
        border.color: Theme.hairline
    }
}
