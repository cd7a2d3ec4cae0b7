import QtQuick
import QtQuick.Layouts
import Calmora

// The brand at the top of the Studio's sidebar.
Item {
    implicitHeight: row.implicitHeight + 6 + 10

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 6
        anchors.bottomMargin: 10
        spacing: 8

        HIcon {
            name: "LogoMark"
            size: 30
            tinted: false
        }
        ColumnLayout {
            spacing: 0
            BrandText {
                text: "Calmora"
                size: 15
                weight: Font.DemiBold
            }
            BrandText {
                text: "Studio"
                size: 11
                color: Theme.muted
            }
        }
        Item {
            Layout.fillWidth: true
        }
    }
}
