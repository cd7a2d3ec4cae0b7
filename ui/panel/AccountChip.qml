import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// The signed-in account in the panel's footer: avatar, name and a menu.
Button {
    id: chip

    required property var model
    readonly property var account: model.account
    readonly property bool signedIn: account.state === AccountManager.SignedIn
    readonly property string name: PanelLogic.chipName(account.displayName, signedIn, account.email)

    // Builds and shows the account menu; its actions run once the menu has closed.
    function showMenu() {
        // The handlers run after the menu has closed: they hold the objects, not the chip.
        const appModel = chip.model;
        const signedInAccount = chip.account;
        menu.addInfo(signedInAccount.displayName !== "" ? signedInAccount.displayName : "Signed in");
        if (chip.signedIn)
            menu.addInfo(signedInAccount.email);
        menu.addSeparator();
        menu.addItem("Launch at login",
                     function() { appModel.setLaunchAtLogin(!appModel.launchAtLogin); },
                     appModel.launchAtLogin);
        menu.addSeparator();
        menu.addItem("Sign out", function() { signedInAccount.signOut(); });
        menu.popup();
    }

    flat: true
    hoverEnabled: true
    leftPadding: 3
    rightPadding: 8
    topPadding: 3
    bottomPadding: 3
    ToolTip.text: signedIn ? account.email : ""
    ToolTip.visible: hovered && ToolTip.text !== ""
    ToolTip.delay: 700

    contentItem: RowLayout {
        spacing: 8
        Avatar {
            url: chip.account.avatarURL
            name: chip.name
            size: 22
        }
        BrandText {
            objectName: "chipName"
            text: chip.name
            size: 12
            weight: Font.Medium
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        HIcon {
            name: "IconChevronDown"
            size: 12
            color: Theme.muted
        }
    }
    background: Rectangle {
        radius: height / 2
        color: chip.hovered ? Theme.surface : "transparent"
        border.width: 1
        border.color: chip.hovered ? Theme.hairline : "transparent"
    }

    MenuActions {
        id: menu
    }

    onClicked: showMenu()
}
