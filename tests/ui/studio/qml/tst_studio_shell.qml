import QtQuick
import QtQuick.Controls
import QtTest
import Calmora

// The Studio window's frame: the section notification, the update banner, the account box.
Item {
    id: root
    width: 940
    height: 660

    Component { id: accountDouble; AccountDouble {} }
    Component { id: updatesDouble; UpdatesDouble {} }
    Component { id: cleanerDouble; CleanerDouble {} }
    Component { id: modelDouble; ModelDouble {} }
    Component { id: studioView; StudioView {} }
    Component { id: bannerView; UpdateBanner { width: 212 } }
    Component { id: accountView; SidebarAccount { width: 212 } }

    TestCase {
        name: "StudioShell"
        when: windowShown

        function makeModel() {
            return createTemporaryObject(modelDouble, root, {
                account: createTemporaryObject(accountDouble, root),
                composer: support.newComposer(),
                stats: support.newStats([]),
                cleaner: createTemporaryObject(cleanerDouble, root),
                updates: createTemporaryObject(updatesDouble, root)
            });
        }

        function test_sectionNotification() {
            const studio = createTemporaryObject(studioView, root, { model: makeModel() });
            studio.show();
            compare(studio.section, "home");
            verify(findChild(studio.contentItem, "page").item.toString().indexOf("HomeView") >= 0);
            StudioNotifications.post("clean");
            compare(studio.section, "clean");
            StudioNotifications.post(StudioNotifications.Composer);
            compare(studio.section, "composer");
            verify(findChild(studio.contentItem, "page").item.toString().indexOf("ComposerView") >= 0);
            const ignored = [7, "Home", "", null, 1.5, { "section": "home" }];
            for (let i = 0; i < ignored.length; ++i) {
                StudioNotifications.post(ignored[i]);
                compare(studio.section, "composer", "ignored " + JSON.stringify(ignored[i]));
            }
            // The home page's shortcut and a sidebar row switch too.
            mouseClick(findChild(studio.contentItem, "section-home"));
            compare(studio.section, "home");
            studio.close();
        }

        function test_updateBanner_data() {
            return [
                { tag: "available", state: "Available", card: true, label: "" },
                { tag: "checking", state: "Checking", checking: true, label: "" },
                { tag: "idle", state: "Idle", label: "Check for updates" },
                { tag: "up to date", state: "UpToDate", label: "Up to date \u00B7 v1.4" },
                { tag: "failed", state: "Failed", label: "Couldn't check \u00B7 try again" },
            ];
        }

        function test_updateBanner(data) {
            const updates = createTemporaryObject(updatesDouble, root,
                                                  { state: data.state, availableVersion: "2.0" });
            const banner = createTemporaryObject(bannerView, root, { updates: updates });
            const card = findChild(banner, "updateCard");
            const button = findChild(banner, "checkButton");
            compare(card.visible, data.card === true);
            compare(findChild(banner, "checkingRow").visible, data.checking === true);
            compare(button.visible, data.label !== "");
            if (data.card) {
                compare(findChild(banner, "updateSentence").text,
                        "Calmora 2.0 is ready. You have 1.4.");
                mouseClick(findChild(banner, "updateNow"));
                compare(updates.downloads, 1);
            }
            if (data.label !== "") {
                compare(findChild(banner, "checkLabel").text, data.label);
                mouseClick(button);
                compare(updates.checks, [true]);
            }
        }

        function test_versionShowsAsTyped() {
            const updates = createTemporaryObject(updatesDouble, root,
                                                  { state: "Available", availableVersion: "<b>2.0</b>" });
            const banner = createTemporaryObject(bannerView, root, { updates: updates });
            const sentence = findChild(banner, "updateSentence");
            compare(sentence.text, "Calmora <b>2.0</b> is ready. You have 1.4.");
            compare(sentence.textFormat, Text.PlainText);
        }

        function test_accountName_data() {
            return [
                { tag: "display name", state: AccountManager.SignedIn, displayName: "Ana Luz",
                  email: "ana@x.org", name: "Ana Luz" },
                { tag: "no display name", state: AccountManager.SignedIn, displayName: "",
                  email: "ana.l@x.org", name: "ana.l" },
                { tag: "markup", state: AccountManager.SignedIn, displayName: "<b>x</b>",
                  email: "a@x.org", name: "<b>x</b>" },
            ];
        }

        function test_accountName(data) {
            const account = createTemporaryObject(accountDouble, root, {
                state: data.state, displayName: data.displayName, email: data.email });
            const box = createTemporaryObject(accountView, root, { account: account });
            const label = findChild(box, "accountName");
            compare(label.text, data.name);
            compare(label.textFormat, Text.PlainText);
            account.signOut();
            verify(findChild(box, "signInBox").visible);
            verify(!findChild(box, "accountButton").visible);
        }

        function test_accountMenu() {
            const account = createTemporaryObject(accountDouble, root,
                                                  { state: AccountManager.SignedIn, email: "a@x.org" });
            const updates = createTemporaryObject(updatesDouble, root);
            const box = createTemporaryObject(accountView, root,
                                              { account: account, updates: updates });
            menuSpy.choose = "Check for updates";
            mouseClick(findChild(box, "accountButton"));
            compare(menuSpy.items, ["a@x.org", "Check for updates", "Sign out"]);
            compare(menuSpy.disabled, ["a@x.org"]);
            tryCompare(updates, "checks", [true]);
            menuSpy.choose = "Sign out";
            mouseClick(findChild(box, "accountButton"));
            tryVerify(function() { return account.callNames().indexOf("signOut") >= 0; });
            // Signed out: no address, the same actions.
            box.showMenu();
            compare(menuSpy.items, ["Check for updates", "Sign out"]);
        }

        function test_emailSheet() {
            const account = createTemporaryObject(accountDouble, root,
                                                  { state: AccountManager.SigningIn });
            const box = createTemporaryObject(accountView, root, { account: account });
            mouseClick(findChild(box, "emailButton"));
            // A pending browser sign-in is cancelled first, then the messages cleared.
            compare(account.callNames(), ["cancelSignIn", "clearMessages"]);
            verify(box.showEmailSheet);
            tryVerify(function() { return findChild(box, "emailSheet").opened; });
            // Cancel clears the messages and closes.
            const form = findChild(findChild(box, "emailSheet").contentItem, "emailForm");
            verify(form !== null);
            account.errorMessage = "Wrong password";
            form.cancelAction();
            compare(account.errorMessage, "");
            verify(!box.showEmailSheet);
            // Opened again, a sign-in closes it by itself.
            mouseClick(findChild(box, "emailButton"));
            verify(box.showEmailSheet);
            account.state = AccountManager.SignedIn;
            verify(!box.showEmailSheet);
        }
    }
}
