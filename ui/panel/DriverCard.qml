import QtQuick
import QtQuick.Layouts
import Calmora

// The virtual microphone needs installing, updating or reloading, or its setup failed.
Card {
    id: card

    required property var model

    readonly property int driverState: model.driverState

    MessageRow {
        icon: PanelLogic.driverFailed(card.driverState) ? "IconAlert" : "IconDownload"
        iconColor: PanelLogic.driverFailed(card.driverState) ? Theme.warning : Theme.ink
        title: PanelLogic.driverTitle(card.driverState)
        text: PanelLogic.driverMessage(card.driverState, card.model.driverMessage)
    }
    ProminentButton {
        objectName: "driverButton"
        text: PanelLogic.driverButton(card.driverState)
        Layout.fillWidth: true
        onClicked: card.model.installDriver()
    }
}
