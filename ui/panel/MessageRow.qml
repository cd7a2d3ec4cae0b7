import QtQuick
import QtQuick.Layouts
import Calmora

// An icon beside a title and a wrapping explanation (the body of the panel's message cards).
RowLayout {
    id: row

    property string icon: "IconAlert"
    property color iconColor: Theme.warning
    property string title
    property string text

    spacing: 10
    Layout.fillWidth: true

    HIcon {
        name: row.icon
        size: 18
        color: row.iconColor
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 1
    }
    ColumnLayout {
        spacing: 4
        Layout.fillWidth: true
        BrandText {
            text: row.title
            size: 13
            weight: Font.DemiBold
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
        }
        BrandText {
            text: row.text
            size: 11
            color: Theme.muted
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
        }
    }
}
