import QtQuick
import QtQuick.Layouts
import Calmora

// The last setup step: sign in with Google in the browser, or with e-mail in the embedded form.
Card {
    id: card

    required property var account
    property bool showEmail: false
    readonly property bool signingIn: account.state === AccountManager.SigningIn

    HIcon {
        name: "LogoMark"
        tinted: false
        size: 34
    }
    BrandText {
        text: "Sign in to start"
        size: 15
        weight: Font.DemiBold
    }
    ProminentButton {
        objectName: "googleButton"
        text: card.signingIn ? "Waiting for Google\u2026" : "Continue with Google"
        busy: card.signingIn
        trailingIcon: card.signingIn ? "" : "IconArrowRight"
        enabled: !card.signingIn
        Layout.fillWidth: true
        onClicked: card.account.signInWithGoogle()
    }
    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        Rectangle {
            height: 1
            color: Theme.hairline
            Layout.fillWidth: true
        }
        BrandText {
            text: "or"
            size: 10.5
            color: Theme.muted
        }
        Rectangle {
            height: 1
            color: Theme.hairline
            Layout.fillWidth: true
        }
    }
    Loader {
        active: card.showEmail
        visible: active
        Layout.fillWidth: true
        sourceComponent: EmailAuthView {
            objectName: "emailForm"
            account: card.account
            cancelAction: function() {
                card.account.clearMessages();
                card.showEmail = false;
            }
        }
    }
    SecondaryButton {
        objectName: "emailButton"
        visible: !card.showEmail
        text: "Continue with email"
        leadingIcon: "IconMail"
        Layout.fillWidth: true
        onClicked: {
            // An e-mail sign-in must not race a browser sign-in still waiting for its callback.
            if (card.signingIn)
                card.account.cancelSignIn();
            card.account.clearMessages();
            card.showEmail = true;
            if (Window.window)
                Window.window.requestActivate();
        }
    }
    BrandText {
        objectName: "cardError"
        visible: !card.showEmail && text !== ""
        text: card.account.errorMessage
        size: 11
        color: Theme.warning
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
