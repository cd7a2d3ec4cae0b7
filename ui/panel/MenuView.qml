import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// The panel: header with status, the one setup step that blocks noise removal or else the
// controls, the last error, and the footer with the account or launch at login, and Quit.
Rectangle {
    id: menuView

    required property var model
    readonly property var account: model.account
    readonly property bool signedIn: account.state === AccountManager.SignedIn
    readonly property int step: PanelLogic.setupStep(model.driverState, model.micPermission,
                                                     model.engineState, model.needsSignIn)
    readonly property int status: PanelLogic.status(step, model.isProcessing,
                                                    model.noiseCancellation)

    signal studioRequested()
    signal quitRequested()

    implicitWidth: 336
    implicitHeight: column.implicitHeight + 32
    color: Theme.panel

    Shortcut {
        id: quitShortcut
        sequence: StandardKey.Quit
        context: Qt.WindowShortcut
        onActivated: menuView.quitRequested()
    }
    // Ctrl+Q where the platform's key scheme binds no Quit key (Windows-style schemes, such as
    // the offscreen platform's); the Linux desktops' schemes bind Ctrl+Q themselves.
    Shortcut {
        sequence: "Ctrl+Q"
        enabled: quitShortcut.nativeText === ""
        context: Qt.WindowShortcut
        onActivated: menuView.quitRequested()
    }

    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            HIcon {
                name: "LogoMark"
                tinted: false
                size: 22
            }
            BrandText {
                text: "Calmora"
                size: 15
                weight: Font.DemiBold
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            StatusPill {
                objectName: "statusPill"
                status: menuView.status
                Layout.leftMargin: 4
            }
        }

        Loader {
            id: stepLoader
            objectName: "setupStep"
            active: menuView.step !== PanelLogic.None
            visible: active
            Layout.fillWidth: true
            sourceComponent: {
                switch (menuView.step) {
                case PanelLogic.CheckingDriver:
                case PanelLogic.InstallingDriver:
                case PanelLogic.LoadingModel:
                    return progressStep;
                case PanelLogic.Driver:
                    return driverStep;
                case PanelLogic.Permission:
                    return permissionStep;
                case PanelLogic.ModelFailed:
                    return modelFailedStep;
                case PanelLogic.SignIn:
                    return signInStep;
                }
                return null;
            }
        }

        Loader {
            objectName: "controls"
            active: menuView.step === PanelLogic.None
            visible: active
            Layout.fillWidth: true
            sourceComponent: MenuControls {
                model: menuView.model
                onStudioRequested: menuView.studioRequested()
            }
        }

        BrandText {
            objectName: "lastError"
            text: menuView.model.lastError
            visible: text !== ""
            size: 11
            color: Theme.warning
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        RowLayout {
            spacing: 8
            Layout.fillWidth: true

            AccountChip {
                objectName: "accountChip"
                visible: menuView.signedIn
                model: menuView.model
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
            }
            LaunchAtLoginBox {
                objectName: "launchAtLogin"
                visible: !menuView.signedIn
                model: menuView.model
            }
            Item {
                Layout.fillWidth: true
                Layout.minimumWidth: 20
            }
            Button {
                objectName: "quitButton"
                flat: true
                padding: 2
                Accessible.name: "Quit"
                contentItem: RowLayout {
                    spacing: 4
                    HIcon {
                        name: "IconQuit"
                        size: 13
                        color: Theme.muted
                    }
                    BrandText {
                        text: "Quit"
                        size: 12
                        color: Theme.muted
                    }
                }
                background: Item {}
                onClicked: menuView.quitRequested()
            }
        }
    }

    Component {
        id: progressStep
        ProgressRow {
            text: PanelLogic.progressText(menuView.step)
        }
    }
    Component {
        id: driverStep
        DriverCard {
            model: menuView.model
        }
    }
    Component {
        id: permissionStep
        PermissionCard {}
    }
    Component {
        id: modelFailedStep
        MessageCard {
            icon: "IconAlert"
            title: "Noise model failed to load"
            text: "Reinstall Calmora. If it keeps happening, please report it."
        }
    }
    Component {
        id: signInStep
        SignInCard {
            account: menuView.account
        }
    }
}
