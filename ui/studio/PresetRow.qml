import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// One preset in the composer's list: name over summary, "Live" on the live one.
AbstractButton {
    id: row

    property var preset
    property bool selected: false
    property bool live: false

    objectName: "row-" + (preset ? preset.id : "")
    leftPadding: 10
    rightPadding: 10
    topPadding: 8
    bottomPadding: 8
    hoverEnabled: true
    Accessible.name: preset ? preset.displayName : ""

    contentItem: RowLayout {
        spacing: 10
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            BrandText {
                objectName: "rowName"
                text: row.preset ? row.preset.displayName : ""
                size: 13
                weight: Font.Medium
                maximumLineCount: 1
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            BrandText {
                text: row.preset ? row.preset.summary : ""
                size: 11
                color: Theme.muted
                maximumLineCount: 1
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        Rectangle {
            objectName: "liveTag"
            visible: row.live
            implicitWidth: liveText.implicitWidth + 12
            implicitHeight: liveText.implicitHeight + 4
            radius: height / 2
            color: Theme.liveSoft
            BrandText {
                id: liveText
                anchors.centerIn: parent
                text: "Live"
                size: 10
                weight: Font.DemiBold
                color: Theme.live
            }
        }
    }
    background: Rectangle {
        radius: 8
        color: row.selected ? Theme.panel : "transparent"
        border.width: row.selected ? 1 : 0
        border.color: Theme.hairline
    }
}
