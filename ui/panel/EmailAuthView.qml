import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// The e-mail form: sign in, create an account, or ask for a password-reset link. It keeps what
// the user types, the mode and whether its own operation runs; everything it reports comes from
// the account's texts.
ColumnLayout {
    id: view

    required property var account
    // The host's way of closing the form; the "Cancel" link exists only when it is set.
    property var cancelAction: null

    property int mode: SignInLogic.SignIn
    property alias name: nameField.text
    property alias email: emailField.text
    property alias password: passwordField.text
    property bool busy: false
    readonly property bool canSubmit: SignInLogic.canSubmit(mode, email, password)

    function submit() {
        if (!canSubmit || busy)
            return;
        const address = SignInLogic.normalizedEmail(email);
        if (mode === SignInLogic.SignIn)
            run(function() { view.account.signIn(address, view.password); });
        else if (mode === SignInLogic.SignUp)
            run(function() { view.account.signUp(view.name, address, view.password); });
        else
            run(function() { view.account.sendPasswordReset(address); });
    }

    // busy from the request until the account reports the operation finished.
    function run(operation) {
        busy = true;
        operation();
    }

    function switchTo(newMode) {
        account.clearMessages();
        password = "";
        mode = newMode;
        if (newMode === SignInLogic.SignUp)
            nameField.forceActiveFocus();
        else
            emailField.forceActiveFocus();
    }

    spacing: 9
    Layout.fillWidth: true

    Connections {
        target: view.account
        function onOperationFinished() {
            if (!view.busy)
                return;
            view.busy = false;
            if (view.account.state === AccountManager.SignedIn)
                view.password = "";
        }
    }

    BrandText {
        objectName: "formTitle"
        text: view.mode === SignInLogic.SignIn ? "Sign in with email"
              : view.mode === SignInLogic.SignUp ? "Create your account" : "Reset your password"
        size: 13
        weight: Font.DemiBold
    }
    EmailField {
        id: nameField
        objectName: "nameField"
        visible: view.mode === SignInLogic.SignUp
        placeholderText: "Name (optional)"
        Layout.fillWidth: true
        onAccepted: view.submit()
    }
    EmailField {
        id: emailField
        objectName: "emailField"
        placeholderText: "Email"
        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        Layout.fillWidth: true
        onAccepted: view.submit()
    }
    EmailField {
        id: passwordField
        objectName: "passwordField"
        visible: view.mode !== SignInLogic.Forgot
        placeholderText: view.mode === SignInLogic.SignUp ? "Password (8+ characters)" : "Password"
        echoMode: TextInput.Password
        Layout.fillWidth: true
        onAccepted: view.submit()
    }
    PrimaryButton {
        objectName: "submitButton"
        text: SignInLogic.buttonTitle(view.mode, view.busy)
        busy: view.busy
        enabled: view.canSubmit && !view.busy
        Layout.fillWidth: true
        onClicked: view.submit()
    }
    BrandText {
        objectName: "formError"
        text: view.account.errorMessage
        visible: text !== ""
        size: 11
        color: Theme.warning
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    BrandText {
        objectName: "formNotice"
        text: view.account.notice
        visible: text !== ""
        size: 11
        color: Theme.accent
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    BrandLink {
        objectName: "resendLink"
        visible: view.account.needsConfirmation && SignInLogic.isEmail(view.email)
        text: "Resend confirmation email"
        textSize: 11
        onClicked: {
            const address = SignInLogic.normalizedEmail(view.email);
            view.run(function() { view.account.resendConfirmation(address); });
        }
    }
    RowLayout {
        spacing: 10
        Layout.fillWidth: true
        BrandLink {
            objectName: "modeLink"
            text: view.mode === SignInLogic.SignIn ? "Create account"
                  : view.mode === SignInLogic.SignUp ? "I have an account" : "Back to sign in"
            textSize: 11
            onClicked: view.switchTo(view.mode === SignInLogic.SignIn ? SignInLogic.SignUp
                                                                      : SignInLogic.SignIn)
        }
        Item {
            Layout.fillWidth: true
        }
        BrandLink {
            objectName: "forgotLink"
            visible: view.mode === SignInLogic.SignIn
            text: "Forgot password?"
            textSize: 11
            onClicked: view.switchTo(SignInLogic.Forgot)
        }
        BrandLink {
            objectName: "cancelLink"
            visible: typeof view.cancelAction === "function"
            text: "Cancel"
            textSize: 11
            textColor: Theme.muted
            onClicked: view.cancelAction()
        }
    }

    Component.onCompleted: emailField.forceActiveFocus()
}
