import QtQuick
import QtTest
import Calmora

// The real Studio window over the real application model: no QML warning on any page, and
// opening and closing it leaves no window behind.
Item {
    id: root

    TestCase {
        name: "RealStudio"
        when: windowShown

        function test_pagesWithoutWarnings() {
            support.takeWarnings();
            StudioWindow.requested = true;
            StudioWindow.open();
            const sections = ["clean", "composer", "home", "composer", "clean", "home"];
            for (const section of sections) {
                StudioNotifications.post(section);
                wait(20);
            }
            StudioWindow.close();
            tryCompare(StudioWindow, "requested", false);
            compare(support.takeWarnings(), []);
        }

        function test_openAndCloseTwentyTimes() {
            support.takeWarnings();
            for (let i = 0; i < 20; ++i) {
                StudioWindow.requested = true;
                StudioWindow.open();
                verify(StudioWindow.isOpen());
                StudioWindow.close();
                tryVerify(function() { return !StudioWindow.isOpen(); });
            }
            compare(support.takeWarnings(), []);
        }
    }
}
