import QtQuick
import QtQuick.Layouts
import Calmora

// A page's title in the display face over its subtitle.
ColumnLayout {
    property string title
    property string subtitle

    spacing: 4

    BrandText {
        text: parent.title
        size: 28
    }
    BrandText {
        text: parent.subtitle
        size: 13
        color: Theme.muted
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
    }
}
