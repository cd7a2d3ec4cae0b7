import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// The result's two sides, "Before" and "After", as a segmented control 160 wide.
Rectangle {
    id: control

    property bool showCleaned: true
    signal picked(bool cleaned)

    implicitWidth: 160
    implicitHeight: 26
    radius: 7
    color: Theme.surface
    border.color: Theme.hairline
    border.width: 1

    RowLayout {
        anchors.fill: parent
        anchors.margins: 2
        spacing: 2
        Repeater {
            model: [{ "title": "Before", "cleaned": false }, { "title": "After", "cleaned": true }]
            AbstractButton {
                id: segment
                required property var modelData
                readonly property bool selected: control.showCleaned === modelData.cleaned
                objectName: modelData.title
                Layout.fillWidth: true
                Layout.fillHeight: true
                checkable: true
                checked: selected
                Accessible.name: modelData.title
                contentItem: BrandText {
                    text: segment.modelData.title
                    size: 12
                    weight: segment.selected ? Font.DemiBold : Font.Normal
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 5
                    color: segment.selected ? Theme.panel : "transparent"
                    border.width: segment.selected ? 1 : 0
                    border.color: Theme.hairline
                }
                onClicked: control.picked(modelData.cleaned)
            }
        }
    }
}
