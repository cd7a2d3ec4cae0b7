import QtQuick
import Calmora

// Stands in for AccountManager with its property names; records every call.
QtObject {
    property int state: AccountManager.SignedOut
    property string email
    property string errorMessage
    property string notice
    property bool needsConfirmation: false
    property string displayName
    property url avatarURL
    property var calls: []

    signal operationFinished()

    function record(call) { calls = calls.concat([call]); }
    function signIn(address, password) { record(["signIn", address, password]); }
    function signUp(name, address, password) { record(["signUp", name, address, password]); }
    function sendPasswordReset(address) { record(["sendPasswordReset", address]); }
    function resendConfirmation(address) { record(["resendConfirmation", address]); }
    function clearMessages() {
        record(["clearMessages"]);
        errorMessage = "";
        notice = "";
        needsConfirmation = false;
    }
    function signInWithGoogle() { record(["signInWithGoogle"]); state = AccountManager.SigningIn; }
    function cancelSignIn() { record(["cancelSignIn"]); state = AccountManager.SignedOut; }
    function signOut() { record(["signOut"]); state = AccountManager.SignedOut; }
    function callNames() { return calls.map(function(call) { return call[0]; }); }
}
