import QtQuick
import QtQuick.Layouts
import Calmora

// One voice value of the composer's shown preset: title, subtitle and value over a slider that
// writes through the store (and is re-bound to it after each move).
ColumnLayout {
    id: slider

    property string title
    property string subtitle
    property string field
    property real from: 0
    property var editor
    readonly property real value: editor && editor.shown ? editor.shown[field] : 0

    objectName: "slider-" + field
    Layout.fillWidth: true
    spacing: 4

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        BrandText {
            text: slider.title
            size: 12
            weight: Font.Medium
        }
        BrandText {
            text: slider.subtitle
            size: 11
            color: Theme.muted
            maximumLineCount: 1
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        BrandText {
            objectName: "valueLabel"
            text: StudioLogic.valueLabel(slider.value, slider.from < 0)
            size: 11
            color: Theme.muted
        }
    }
    BrandSlider {
        id: control
        objectName: "control"
        Layout.fillWidth: true
        from: slider.from
        to: 1
        value: slider.value
        onMoved: {
            slider.editor.write(slider.field, value);
            value = Qt.binding(function() { return slider.value; });
        }
    }
}
