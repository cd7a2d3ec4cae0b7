import QtQuick
import QtTest
import Calmora

TestCase {
    id: testCase
    name: "SignInCard"
    width: 336
    height: 600
    visible: true
    when: windowShown

    Component {
        id: accountComponent
        AccountDouble {}
    }
    Component {
        id: cardComponent
        SignInCard {
            width: 304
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

    function makeCard() {
        const account = make(accountComponent);
        return make(cardComponent, { account: account });
    }

    function child(card, name) {
        const item = findChild(card, name);
        verify(item, name);
        return item;
    }

    function test_googleButtonWaitsWhileTheBrowserFlowRuns() {
        const card = makeCard();
        const google = child(card, "googleButton");
        compare(google.text, "Continue with Google");
        verify(google.enabled);
        mouseClick(google);
        compare(card.account.callNames(), ["signInWithGoogle"]);
        compare(google.text, "Waiting for Google\u2026");
        verify(!google.enabled);
        verify(google.busy);
        verify(child(card, "emailButton").enabled);
    }

    function test_emailButtonCancelsAPendingBrowserSignInFirst() {
        const card = makeCard();
        card.account.state = AccountManager.SigningIn;
        card.account.errorMessage = "Google sign-in failed.";
        mouseClick(child(card, "emailButton"));
        compare(card.account.callNames(), ["cancelSignIn", "clearMessages"]);
        compare(card.account.state, AccountManager.SignedOut);
        verify(card.showEmail);
        verify(findChild(card, "emailForm"));
        verify(!child(card, "emailButton").visible);
    }

    function test_errorsShowUnderTheEmailButtonAndClearWithIt() {
        const card = makeCard();
        const error = child(card, "cardError");
        verify(!error.visible);
        card.account.errorMessage = "<b>Google</b> said no.";
        verify(error.visible);
        compare(error.text, "<b>Google</b> said no.");
        compare(error.textFormat, Text.PlainText);
        mouseClick(child(card, "emailButton"));
        compare(card.account.errorMessage, "");
        verify(!error.visible);
        compare(card.account.callNames(), ["clearMessages"]);
    }

    function test_cancellingTheFormReturnsToTheButtons() {
        const card = makeCard();
        mouseClick(child(card, "emailButton"));
        const form = findChild(card, "emailForm");
        verify(form);
        card.account.errorMessage = "Wrong password.";
        mouseClick(findChild(form, "cancelLink"));
        verify(!card.showEmail);
        compare(card.account.errorMessage, "");
        compare(card.account.state, AccountManager.SignedOut);
        verify(child(card, "emailButton").visible);
    }
}
