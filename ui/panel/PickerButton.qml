import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// A pop-up picker: the chosen option's name and a chevron; a click opens a menu of `options`
// (maps with `valueRole` and `textRole`) under the control, the current one ticked.
Button {
    id: picker

    property var options: []
    property string currentValue
    property string valueRole: "id"
    property string textRole: "name"
    property real textSize: 12
    property bool fillWidth: false
    readonly property string currentText: {
        for (let i = 0; i < options.length; ++i) {
            if (options[i][valueRole] === currentValue)
                return options[i][textRole];
        }
        return "";
    }

    signal chosen(string value)

    flat: true
    padding: 2
    hoverEnabled: true

    contentItem: RowLayout {
        spacing: 4
        BrandText {
            text: picker.currentText
            size: picker.textSize
            weight: Font.Medium
            elide: Text.ElideRight
            Layout.fillWidth: picker.fillWidth
            Layout.maximumWidth: picker.fillWidth ? -1 : 180
        }
        HIcon {
            name: "IconChevronDown"
            size: 11
            color: Theme.muted
        }
    }
    background: Rectangle {
        radius: 6
        color: picker.hovered || picker.down ? Theme.panel : "transparent"
    }

    MenuActions {
        id: menu
    }

    onClicked: {
        for (let i = 0; i < options.length; ++i) {
            const value = options[i][valueRole];
            menu.addItem(options[i][textRole], function() { picker.chosen(value); },
                         value === currentValue);
        }
        menu.popupBelow(picker);
    }
}
