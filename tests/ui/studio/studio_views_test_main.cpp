// Qt Quick Test runner for the Studio's views: what every views runner has (../quick_views.h:
// menus recorded in `menuSpy`, the real application model as `realModel`), and `support` with
// real preset stores and statistics on a settable clock, drops through real drag events, the
// warnings logged, and what the real Studio window leaves behind when it closes.
#include "../quick_views.h"

#include "app/composer_store.h"
#include "app/usage_stats.h"
#include "ui/studio/studio_logic.h"
#include "ui/studio/studio_window.h"

#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>

#include <algorithm>

namespace {

class Support : public QObject {
    Q_OBJECT

public:
    // A fresh preset store over emptied settings.
    Q_INVOKABLE QObject* newComposer() {
        QSettings(QStringLiteral("Calmora"), QStringLiteral("Calmora")).clear();
        return new calmora::ComposerStore(this);
    }

    // Statistics whose last seven days hold `seconds` (oldest first), today being 2026-03-07.
    Q_INVOKABLE QObject* newStats(const QVariantList& seconds) {
        QFile::remove(calmora::UsageStats::filePath());
        auto day = std::make_shared<QDateTime>(QDate(2026, 3, 1), QTime(12, 0));
        auto* stats = new calmora::UsageStats([day] { return *day; }, this);
        for (const QVariant& value : seconds) {
            stats->add(value.toDouble());
            *day = day->addDays(1);
        }
        *day = day->addDays(-1);
        return stats;
    }

    // One statistics tick: `seconds` more today.
    Q_INVOKABLE void addSeconds(QObject* stats, double seconds) {
        qobject_cast<calmora::UsageStats*>(stats)->add(seconds);
    }

    // Sets the hour the greeting reads.
    Q_INVOKABLE void setHour(int hour) {
        const QDateTime now(QDate(2026, 3, 7), QTime(hour, 0));
        calmora::StudioLogic::setClock([now] { return now; });
    }

    // Drags `urls` onto the window at the item's centre and drops them; true when accepted.
    Q_INVOKABLE bool drop(QQuickItem* item, const QStringList& urls, bool release = true) {
        QQuickWindow* window = item->window();
        QMimeData data;
        QList<QUrl> list;
        for (const QString& url : urls)
            list.append(QUrl(url));
        data.setUrls(list);
        const QPointF point = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QDragEnterEvent enter(point.toPoint(), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(window, &enter);
        QDragMoveEvent move(point.toPoint(), Qt::CopyAction, &data, Qt::LeftButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(window, &move);
        if (!release)
            return move.isAccepted();
        QDropEvent drop(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &drop);
        return drop.isAccepted() && drop.dropAction() == Qt::CopyAction;
    }

    // Leaves a drag begun by drop(..., false).
    Q_INVOKABLE void leave(QQuickItem* item) {
        QDragLeaveEvent leaveEvent;
        QCoreApplication::sendEvent(item->window(), &leaveEvent);
    }

    Q_INVOKABLE QStringList takeWarnings() { return calmora::test::takeLoggedWarnings(); }

    // Remembers every object of the open Studio window, so that what its closing leaves behind
    // can be counted; the number of objects remembered.
    Q_INVOKABLE int traceStudio() {
        m_traced.clear();
        QQuickWindow* window = calmora::StudioWindow::instance()->window();
        if (!window)
            return 0;
        m_traced.append(window);
        for (QObject* object : window->findChildren<QObject*>())
            m_traced.append(object);
        return int(m_traced.size());
    }

    // Of the objects remembered, those still alive.
    Q_INVOKABLE int tracedAlive() const {
        return int(std::count_if(m_traced.begin(), m_traced.end(),
                                 [](const QPointer<QObject>& object) { return !object.isNull(); }));
    }

    // Of the objects remembered, the live QML timers.
    Q_INVOKABLE int tracedTimers() const {
        return int(std::count_if(m_traced.begin(), m_traced.end(),
                                 [](const QPointer<QObject>& object) {
                                     return object && qstrcmp(object->metaObject()->className(),
                                                              "QQmlTimer") == 0;
                                 }));
    }

    // Windows titled as the Studio, shown or not.
    Q_INVOKABLE int studioWindows() const {
        int count = 0;
        for (QWindow* window : QGuiApplication::allWindows())
            count += window->title() == QLatin1String("Calmora Studio") ? 1 : 0;
        return count;
    }

private:
    QList<QPointer<QObject>> m_traced;
};

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() { m_views.applicationAvailable(); }

    void qmlEngineAvailable(QQmlEngine* engine) {
        m_views.qmlEngineAvailable(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("support"), &m_support);
        calmora::StudioWindow::instance()->setup(
            engine, {{QStringLiteral("model"), QVariant::fromValue<QObject*>(m_views.realModel())}});
    }

    void cleanupTestCase() {
        calmora::StudioWindow::instance()->close();
        m_views.cleanup();
    }

private:
    calmora::test::QuickViews m_views;
    Support m_support;
};

} // namespace

int main(int argc, char** argv) {
    return calmora::test::runQuickViews<Setup>(argc, argv, "ui_studio_views",
                                               QUICK_TEST_SOURCE_DIR);
}

#include "studio_views_test_main.moc"
