// The Studio's part of the screenshot tour: opens the Studio as the panel's entry does, shows each
// section and grabs it ("studio-home", "studio-clean", "studio-composer"), then closes it. Before
// the clean page is grabbed, a recording made for the purpose is opened and cleaned by the
// application's cleaner, so that the page shows a result.
#pragma once

#include <QString>

#include <functional>

class QQuickWindow;

namespace calmora {

using StudioGrab = std::function<bool(QQuickWindow* window, const QString& name)>;

// Runs on the event loop and calls `done` at its end. [main]
void runStudioTour(StudioGrab grab, std::function<void()> done);

} // namespace calmora
