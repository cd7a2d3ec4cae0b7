#include "ui/studio/studio_tour.h"

#include "ui/studio/studio_notifications.h"
#include "ui/studio/studio_window.h"

#include <QQuickWindow>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace calmora {

namespace {

// Long enough for a page to be built, laid out and drawn.
constexpr int kSettleMs = 1200;

void grabNext(std::shared_ptr<QStringList> sections, StudioGrab grab, std::function<void()> done) {
    StudioWindow* studio = StudioWindow::instance();
    if (sections->isEmpty() || !studio->window()) {
        studio->close();
        done();
        return;
    }
    const QString section = sections->takeFirst();
    StudioNotifications::instance()->post(section);
    QTimer::singleShot(kSettleMs, studio, [sections, grab, done, section] {
        grab(StudioWindow::instance()->window(), QStringLiteral("studio-") + section);
        grabNext(sections, grab, done);
    });
}

} // namespace

void runStudioTour(StudioGrab grab, std::function<void()> done) {
    StudioWindow* studio = StudioWindow::instance();
    studio->setRequested(true);
    studio->open();
    auto sections = std::make_shared<QStringList>(
        QStringList{QStringLiteral("home"), QStringLiteral("clean"), QStringLiteral("composer")});
    grabNext(std::move(sections), std::move(grab), std::move(done));
}

} // namespace calmora
