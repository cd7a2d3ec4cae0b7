import QtQuick
import QtTest
import Calmora

TestCase {
    id: testCase
    name: "EmailAuthView"
    width: 340
    height: 400
    visible: true
    when: windowShown

    Component {
        id: accountComponent
        AccountDouble {}
    }
    Component {
        id: formComponent
        EmailAuthView {
            width: 300
        }
    }

    // What a test made, destroyed newest first: a view goes before the stand-in it shows, which
    // would otherwise turn the live view's model into null and make its bindings throw.
    property var made: []

    function make(component, properties) {
        const object = component.createObject(testCase, properties || {});
        verify(object);
        made = made.concat([object]);
        return object;
    }

    function cleanup() {
        for (let i = made.length - 1; i >= 0; --i)
            made[i].destroy();
        made = [];
    }

    function makeForm(properties) {
        const account = make(accountComponent);
        const props = Object.assign({ account: account }, properties || {});
        return make(formComponent, props);
    }

    function child(form, name) {
        const item = findChild(form, name);
        verify(item, name);
        return item;
    }

    function test_submitAllowedPerMode_data() {
        return [
            { tag: "sign in, any password", mode: SignInLogic.SignIn, email: "ana@example.org", password: "x", can: true },
            { tag: "sign in, no password", mode: SignInLogic.SignIn, email: "ana@example.org", password: "", can: false },
            { tag: "sign in, no address", mode: SignInLogic.SignIn, email: "ana", password: "x", can: false },
            { tag: "sign up, 7 characters", mode: SignInLogic.SignUp, email: "ana@example.org", password: "1234567", can: false },
            { tag: "sign up, 8 characters", mode: SignInLogic.SignUp, email: "ana@example.org", password: "12345678", can: true },
            { tag: "forgot, address alone", mode: SignInLogic.Forgot, email: "ana@example.org", password: "", can: true },
        ];
    }

    function test_submitAllowedPerMode(data) {
        const form = makeForm({ mode: data.mode });
        form.email = data.email;
        form.password = data.password;
        compare(child(form, "submitButton").enabled, data.can);
    }

    function test_returnDoesNothingWhenInvalidOrBusy() {
        const form = makeForm();
        const field = child(form, "emailField");
        field.forceActiveFocus();
        form.email = "not an address";
        form.password = "secret";
        keyClick(Qt.Key_Return);
        compare(form.account.calls.length, 0);

        form.email = "ana@example.org";
        form.busy = true;
        keyClick(Qt.Key_Return);
        compare(form.account.calls.length, 0);

        form.busy = false;
        keyClick(Qt.Key_Return);
        compare(form.account.callNames(), ["signIn"]);
    }

    function test_sendsTheNormalisedAddressAndKeepsTheField() {
        const form = makeForm();
        form.email = "  Ana@Example.ORG \n";
        form.password = " Pass word ";
        mouseClick(child(form, "submitButton"));
        compare(form.account.calls, [["signIn", "ana@example.org", " Pass word "]]);
        compare(child(form, "emailField").text, "  Ana@Example.ORG \n");
        verify(form.busy);
        compare(child(form, "submitButton").text, "Please wait\u2026");
        verify(!child(form, "submitButton").enabled);

        // A failure keeps everything as typed.
        form.account.operationFinished();
        verify(!form.busy);
        compare(form.password, " Pass word ");

        mouseClick(child(form, "submitButton"));
        form.account.state = AccountManager.SignedIn;
        form.account.operationFinished();
        verify(!form.busy);
        compare(form.password, "");
        compare(form.email, "  Ana@Example.ORG \n");
    }

    function test_signUpAndResetSendTheirOperations() {
        const form = makeForm({ mode: SignInLogic.SignUp });
        form.name = " Ana ";
        form.email = "ANA@example.org";
        form.password = "12345678";
        form.submit();
        compare(form.account.calls, [["signUp", " Ana ", "ana@example.org", "12345678"]]);
        form.account.operationFinished();
        form.mode = SignInLogic.Forgot;
        form.submit();
        compare(form.account.calls[1], ["sendPasswordReset", "ana@example.org"]);
    }

    function test_switchingModesClearsPasswordAndMessagesKeepsAddress() {
        const form = makeForm();
        form.email = "ana@example.org";
        form.password = "secret";
        form.account.errorMessage = "Wrong password.";
        compare(child(form, "formTitle").text, "Sign in with email");
        mouseClick(child(form, "forgotLink"));
        compare(form.mode, SignInLogic.Forgot);
        compare(child(form, "formTitle").text, "Reset your password");
        compare(form.password, "");
        compare(form.email, "ana@example.org");
        compare(form.account.errorMessage, "");
        verify(!child(form, "passwordField").visible);
        mouseClick(child(form, "modeLink"));
        compare(form.mode, SignInLogic.SignIn);
        compare(form.account.callNames(), ["clearMessages", "clearMessages"]);
        mouseClick(child(form, "modeLink"));
        compare(form.mode, SignInLogic.SignUp);
        compare(child(form, "formTitle").text, "Create your account");
        verify(child(form, "nameField").visible);
        compare(child(form, "passwordField").placeholderText, "Password (8+ characters)");
    }

    function test_resendLinkNeedsConfirmationAndAnAddress() {
        const form = makeForm();
        const resend = child(form, "resendLink");
        form.account.needsConfirmation = true;
        form.email = "ana@";
        verify(!resend.visible);
        form.email = " Ana@Example.org";
        verify(resend.visible);
        mouseClick(resend);
        compare(form.account.calls, [["resendConfirmation", "ana@example.org"]]);
        verify(form.busy);
    }

    function test_cancelLinkOnlyWithAHostAction() {
        const without = makeForm();
        verify(!child(without, "cancelLink").visible);
        let cancelled = 0;
        const form = makeForm({ cancelAction: function() { cancelled += 1; } });
        verify(child(form, "cancelLink").visible);
        mouseClick(child(form, "cancelLink"));
        compare(cancelled, 1);
    }

    function test_accountTextsShowAsTyped() {
        const form = makeForm();
        verify(!child(form, "formError").visible);
        verify(!child(form, "formNotice").visible);
        form.account.errorMessage = "<b>x</b>";
        form.account.notice = "<i>sent</i>";
        compare(child(form, "formError").text, "<b>x</b>");
        compare(child(form, "formError").textFormat, Text.PlainText);
        compare(child(form, "formNotice").textFormat, Text.PlainText);
        verify(child(form, "formError").visible);
    }
}
