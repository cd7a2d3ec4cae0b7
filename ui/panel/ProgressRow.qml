import QtQuick
import QtQuick.Layouts
import Calmora

// A setup step that is under way: a spinner and what is happening.
Card {
    id: row

    property string text

    RowLayout {
        spacing: 10
        Spinner {}
        BrandText {
            text: row.text
            size: 12
            color: Theme.muted
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
        }
    }
}
