import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// The kit's buttons. `variant`:
//   "primary"    lime capsule, 13 semibold, pressed 0.8
//   "secondary"  surface capsule with a hairline border, 12 medium, pressed 0.7
//   "prominent"  brand-filled rounded rectangle with onInk text (the large prominent button)
//   "link"       accent text only, pointing-hand cursor, pressed 0.6
// The label is an optional spinner (`busy`), leading icon, text and trailing icon, 6 apart.
Button {
    id: control

    property string variant: "primary"
    property string leadingIcon
    property string trailingIcon
    property real iconSize: 14
    property bool busy: false
    property bool centered: variant !== "link"
    property real textSize: variant === "secondary" ? 12 : variant === "link" ? 11 : 13
    property int textWeight: variant === "primary" ? Font.DemiBold : Font.Medium
    property color textColor: variant === "primary" ? Theme.limeInk
                              : variant === "prominent" ? Theme.onInk
                              : variant === "link" ? Theme.accent : Theme.ink
    readonly property real pressedOpacity: variant === "primary" ? 0.8
                                           : variant === "secondary" ? 0.7
                                           : variant === "link" ? 0.6 : 0.8

    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    leftPadding: variant === "link" ? 0 : variant === "secondary" ? 12 : 16
    rightPadding: leftPadding
    topPadding: variant === "link" ? 0 : variant === "secondary" ? 6 : 8
    bottomPadding: topPadding
    opacity: down ? pressedOpacity : (enabled ? 1 : 0.6)

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight

        RowLayout {
            id: row
            spacing: 6
            // Never wider than the button's content area; the text gives way and elides. The
            // row's implicit width does not depend on its width, so no layout loop arises.
            width: Math.min(implicitWidth, parent.width)
            anchors.verticalCenter: parent.verticalCenter
            x: control.centered ? Math.max(0, (parent.width - width) / 2) : 0

            Spinner {
                visible: control.busy
                color: control.textColor
            }
            HIcon {
                visible: control.leadingIcon !== ""
                name: control.leadingIcon
                size: control.iconSize
                color: control.textColor
            }
            BrandText {
                text: control.text
                size: control.textSize
                weight: control.textWeight
                color: control.textColor
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.minimumWidth: 0
            }
            HIcon {
                visible: control.trailingIcon !== ""
                name: control.trailingIcon
                size: control.iconSize
                color: control.textColor
            }
        }
    }

    background: Rectangle {
        visible: control.variant !== "link"
        implicitHeight: 20
        radius: control.variant === "prominent" ? 8 : height / 2
        color: control.variant === "primary" ? Theme.lime
               : control.variant === "prominent" ? Theme.brand
               : control.variant === "secondary" ? Theme.surface : "transparent"
        border.width: control.variant === "secondary" ? 1 : 0
        border.color: Theme.hairline
    }

    HoverHandler {
        enabled: control.variant === "link"
        cursorShape: Qt.PointingHandCursor
    }
}
