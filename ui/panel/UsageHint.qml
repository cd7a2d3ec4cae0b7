import QtQuick
import QtQuick.Layouts
import Calmora

// How other programs get the cleaned sound, and whether Calmora is listening yet.
Card {
    id: hint

    required property var model

    readonly property bool isDefault: model.calmoraIsDefaultInput

    RowLayout {
        spacing: 10
        Layout.fillWidth: true

        Item {
            implicitWidth: 17
            implicitHeight: 17
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 1
            Rectangle {
                objectName: "tickIcon"
                visible: hint.isDefault
                anchors.fill: parent
                radius: width / 2
                color: Theme.lime
                HIcon {
                    anchors.centerIn: parent
                    name: "IconTick"
                    size: 12
                    color: Theme.limeInk
                }
            }
            HIcon {
                objectName: "infoIcon"
                visible: !hint.isDefault
                anchors.centerIn: parent
                name: "IconInfo"
                size: 16
            }
        }
        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            BrandText {
                objectName: "hintText"
                text: hint.isDefault
                      ? PlatformTexts.defaultMicHint
                      : "In Zoom, Meet, Teams or Discord, choose <b>Calmora Microphone</b> as your microphone."
                textFormat: hint.isDefault ? Text.PlainText : Text.StyledText
                size: 11
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            BrandLink {
                objectName: "makeDefaultLink"
                visible: !hint.isDefault
                text: "Make it the default mic"
                textSize: 11
                onClicked: hint.model.makeCalmoraDefaultInput()
            }
            BrandText {
                objectName: "listeningLine"
                visible: !hint.model.micInUse
                text: "Calmora starts listening when an app uses it."
                size: 10
                color: Theme.muted
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }
    }
}
