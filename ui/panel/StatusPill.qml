import QtQuick
import QtQuick.Layouts
import Calmora

// The panel header's status: a dot and a word in a capsule.
Rectangle {
    id: pill

    property int status: PanelLogic.Standby

    readonly property bool active: status === PanelLogic.Active

    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 6
    radius: height / 2
    color: active ? Theme.liveSoft : "transparent"
    border.width: 1
    border.color: active ? "transparent" : Theme.hairline

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 5

        Rectangle {
            width: 6
            height: 6
            radius: 3
            color: pill.active ? Theme.live
                   : pill.status === PanelLogic.Setup ? Theme.warning : Theme.muted
        }
        BrandText {
            objectName: "statusLabel"
            text: PanelLogic.statusLabel(pill.status)
            size: 11
            weight: Font.Medium
            color: pill.active ? Theme.live : Theme.muted
        }
    }
}
