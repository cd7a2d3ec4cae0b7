import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// The account at the foot of the sidebar: the signed-in user with a menu, or a box to sign in.
Item {
    id: box

    property var account: null
    property var updates: null
    property bool showEmailSheet: false
    readonly property bool signedIn: account !== null && account.state === AccountManager.SignedIn
    readonly property string name: account ? StudioLogic.accountName(account.displayName,
                                                                      signedIn, account.email)
                                           : "Account"

    implicitHeight: signedIn ? signedInRow.implicitHeight : signInBox.implicitHeight

    function showMenu() {
        // The actions run after the menu has closed: they keep what they need.
        const updates = box.updates;
        const account = box.account;
        if (signedIn) {
            menu.addInfo(account.email);
            menu.addSeparator();
        }
        menu.addItem("Check for updates", function() { if (updates) updates.check(true); });
        menu.addSeparator();
        menu.addItem("Sign out", function() { account.signOut(); });
        menu.popup();
    }

    MenuActions {
        id: menu
    }

    Connections {
        target: box.account
        function onStateChanged() {
            if (box.signedIn)
                box.showEmailSheet = false;
        }
    }

    Button {
        id: signedInRow
        objectName: "accountButton"
        visible: box.signedIn
        width: parent.width
        padding: 10
        hoverEnabled: true
        Accessible.name: box.name
        ToolTip.visible: hovered && box.signedIn
        ToolTip.text: box.account ? box.account.email : ""
        ToolTip.delay: 600
        contentItem: RowLayout {
            spacing: 10
            Avatar {
                url: box.account ? box.account.avatarURL : ""
                name: box.name
                size: 32
            }
            BrandText {
                objectName: "accountName"
                text: box.name
                size: 12
                weight: Font.DemiBold
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.minimumWidth: 4
            }
            HIcon {
                name: "IconChevronDown"
                size: 12
                color: Theme.muted
            }
        }
        background: Rectangle {
            radius: 10
            color: Theme.surface
            border.color: Theme.hairline
            border.width: 1
        }
        onClicked: box.showMenu()
    }

    Rectangle {
        id: signInBox
        objectName: "signInBox"
        visible: !box.signedIn
        width: parent.width
        implicitHeight: signInColumn.implicitHeight + 24
        radius: 10
        color: Theme.surface
        border.color: Theme.hairline
        border.width: 1

        ColumnLayout {
            id: signInColumn
            anchors.fill: parent
            anchors.margins: 12
            spacing: 8

            BrandText {
                text: "Not signed in"
                size: 12
                weight: Font.DemiBold
            }
            BrandText {
                text: "Sign in to clean files."
                size: 11
                color: Theme.muted
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
            PrimaryButton {
                objectName: "googleButton"
                text: "Continue with Google"
                trailingIcon: "IconArrowRight"
                iconSize: 12
                Layout.fillWidth: true
                onClicked: box.account.signInWithGoogle()
            }
            SecondaryButton {
                objectName: "emailButton"
                text: "Continue with email"
                leadingIcon: "IconMail"
                iconSize: 12
                Layout.fillWidth: true
                onClicked: {
                    // An e-mail sign-in must not race a browser sign-in still waiting.
                    if (box.account.state === AccountManager.SigningIn)
                        box.account.cancelSignIn();
                    box.account.clearMessages();
                    box.showEmailSheet = true;
                }
            }
        }
    }

    Dialog {
        id: sheet
        objectName: "emailSheet"
        modal: true
        visible: box.showEmailSheet
        width: 340 + 2 * 20
        padding: 20
        parent: Overlay.overlay
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? (parent.height - height) / 2 : 0
        closePolicy: Popup.CloseOnEscape
        background: Rectangle {
            radius: 12
            color: Theme.panel
            border.color: Theme.hairline
            border.width: 1
        }
        contentItem: Loader {
            active: box.showEmailSheet
            sourceComponent: EmailAuthView {
                objectName: "emailForm"
                width: 340
                account: box.account
                cancelAction: function() {
                    box.account.clearMessages();
                    box.showEmailSheet = false;
                }
            }
        }
        onClosed: {
            if (box.showEmailSheet) {
                box.account.clearMessages();
                box.showEmailSheet = false;
            }
        }
    }
}
