import QtQuick
import QtTest
import Calmora

// The real Studio window over the real application model: no QML warning on any page, and
// opening and closing it leaves no window, no object of it and so no timer of it running.
Item {
    id: root

    TestCase {
        name: "RealStudio"
        when: windowShown

        function test_pagesWithoutWarnings() {
            support.takeWarnings();
            StudioWindow.requested = true;
            StudioWindow.open();
            verify(StudioWindow.isOpen());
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
                // Every page once, so that each has built (and dropped) its timers.
                StudioNotifications.post(["home", "clean", "composer"][i % 3]);
                verify(support.traceStudio() > 0);
                // The trace holds the pages' timers (the home page's wave has one).
                if (i % 3 === 0)
                    verify(support.tracedTimers() > 0);
                StudioWindow.close();
                tryVerify(function() { return !StudioWindow.isOpen(); });
                // Nothing of it is left, so none of its timers can run.
                tryVerify(function() { return support.tracedAlive() === 0; });
            }
            tryVerify(function() { return support.studioWindows() === 0; });
            verify(!StudioWindow.requested);
            compare(support.takeWarnings(), []);
        }
    }
}
