import QtQuick
import QtQuick.Layouts
import Calmora

// A labelled level bar, linear in dB from -60 (empty) to 0 dBFS (full).
RowLayout {
    id: meter

    property string title
    property real db: -120
    property color color: Theme.brand
    readonly property real fill: PanelLogic.meterFill(db)

    spacing: 8
    Layout.fillWidth: true

    BrandText {
        text: meter.title
        size: 11
        color: Theme.muted
        Layout.preferredWidth: 82
        elide: Text.ElideRight
    }
    Rectangle {
        id: track
        objectName: "meterTrack"
        Layout.fillWidth: true
        height: 6
        radius: 3
        color: Theme.meterTrack

        Rectangle {
            objectName: "meterFill"
            height: parent.height
            radius: 3
            width: track.width * meter.fill
            color: meter.color
            Behavior on width {
                NumberAnimation {
                    duration: 50
                    easing.type: Easing.Linear
                }
            }
        }
    }
}
