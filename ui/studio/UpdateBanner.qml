import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// The update checker's state in the sidebar: the available version with "Update now", a check
// under way, or a button that checks again.
Item {
    id: banner

    property var updates: null
    readonly property string checkerState: updates ? (updates.state, StudioLogic.enumKey(updates, "state")) : ""
    readonly property string currentVersion: updates ? updates.currentVersion : ""

    visible: updates !== null
    implicitHeight: checkerState === "Available" ? card.implicitHeight
                    : checkerState === "Checking" ? checkingRow.implicitHeight
                    : checkButton.implicitHeight

    Rectangle {
        id: card
        objectName: "updateCard"
        visible: banner.checkerState === "Available"
        width: parent.width
        implicitHeight: cardColumn.implicitHeight + 24
        radius: 10
        color: Theme.accentSoft

        ColumnLayout {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: 12
            spacing: 8

            RowLayout {
                spacing: 6
                HIcon {
                    name: "IconDownload"
                    size: 14
                }
                BrandText {
                    text: "Update available"
                    size: 12
                    weight: Font.DemiBold
                }
            }
            BrandText {
                objectName: "updateSentence"
                text: banner.updates ? StudioLogic.updateAvailableText(
                                           banner.updates.availableVersion, banner.currentVersion)
                                     : ""
                size: 11
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            PrimaryButton {
                objectName: "updateNow"
                text: "Update now"
                onClicked: banner.updates.download()
            }
        }
    }

    RowLayout {
        id: checkingRow
        objectName: "checkingRow"
        visible: banner.checkerState === "Checking"
        width: parent.width
        spacing: 6
        Spinner {
            running: checkingRow.visible
            color: Theme.muted
        }
        BrandText {
            text: "Checking for updates\u2026"
            size: 11
            color: Theme.muted
            Layout.fillWidth: true
        }
    }

    Button {
        id: checkButton
        objectName: "checkButton"
        visible: banner.checkerState === "Idle" || banner.checkerState === "UpToDate"
                 || banner.checkerState === "Failed"
        width: parent.width
        flat: true
        padding: 0
        hoverEnabled: true
        readonly property string label: banner.checkerState === "UpToDate"
                                        ? "Up to date \u00B7 v" + banner.currentVersion
                                        : banner.checkerState === "Failed"
                                          ? "Couldn't check \u00B7 try again" : "Check for updates"
        Accessible.name: label
        contentItem: RowLayout {
            spacing: 6
            HIcon {
                name: banner.checkerState === "UpToDate" ? "IconCheck" : "IconDownload"
                size: 12
                color: Theme.muted
            }
            BrandText {
                objectName: "checkLabel"
                text: checkButton.label
                size: 11
                color: Theme.muted
                Layout.fillWidth: true
            }
        }
        background: Item {}
        onClicked: banner.updates.check(true)
    }
}
