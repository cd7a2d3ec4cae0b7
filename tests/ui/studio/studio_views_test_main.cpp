// Qt Quick Test runner for the Studio's views: a QApplication (the menus are widgets), the module
// registered into every test engine, a menu presenter that records instead of blocking, real
// preset stores and statistics on a settable clock, drops through real drag events, the QML
// warnings seen, and the real application model over the simulated audio backend.
#include "app/app_model.h"
#include "app/composer_store.h"
#include "app/usage_stats.h"
#include "ui/kit/menu_actions.h"
#include "ui/kit/ui_module.h"
#include "ui/studio/studio_logic.h"
#include "ui/studio/studio_window.h"

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>

namespace {

QStringList& warnings() {
    static QStringList list;
    return list;
}

QtMessageHandler previousHandler = nullptr;

void recordWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg || type == QtCriticalMsg)
        warnings().append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

class Support : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList items MEMBER m_items NOTIFY shown)
    Q_PROPERTY(QStringList disabled MEMBER m_disabled NOTIFY shown)
    Q_PROPERTY(int menuCount MEMBER m_count NOTIFY shown)
    Q_PROPERTY(QString choose MEMBER m_choose)

public:
    void present(QMenu& menu) {
        m_items.clear();
        m_disabled.clear();
        QAction* chosen = nullptr;
        for (QAction* action : menu.actions()) {
            if (action->isSeparator())
                continue;
            m_items.append(action->iconText());
            if (!action->isEnabled())
                m_disabled.append(action->iconText());
            if (!m_choose.isEmpty() && action->iconText() == m_choose && action->isEnabled())
                chosen = action;
        }
        ++m_count;
        m_choose.clear();
        emit shown();
        if (chosen)
            chosen->trigger();
    }

    // A fresh preset store over emptied settings.
    Q_INVOKABLE QObject* newComposer() {
        QSettings().clear();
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

    Q_INVOKABLE QStringList takeWarnings() {
        QStringList list = warnings();
        warnings().clear();
        return list;
    }

    Q_INVOKABLE QString localUrl(const QString& path) { return QUrl::fromLocalFile(path).toString(); }

signals:
    void shown();

private:
    QStringList m_items, m_disabled;
    QString m_choose;
    int m_count = 0;
};

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        calmora::ui::initialize();
        calmora::setMenuPresenter([this](QMenu& menu, const QPoint&) { m_support.present(menu); });
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        calmora::ui::registerModule(*engine);
        // The module's QML files live in the resources under this path.
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("support"), &m_support);
        engine->rootContext()->setContextProperty(QStringLiteral("realModel"), realModel());
        calmora::StudioWindow::instance()->setup(
            engine, {{QStringLiteral("model"), QVariant::fromValue<QObject*>(realModel())}});
    }

    void cleanupTestCase() {
        calmora::StudioWindow::instance()->close();
        if (m_model)
            m_model->shutdown();
        m_model.reset();
        calmora::setMenuPresenter({});
    }

private:
    calmora::AppModel* realModel() {
        if (!m_model) {
            calmora::AppModel::Environment environment;
            environment.runTimers = false;
            m_model = std::make_unique<calmora::AppModel>(std::move(environment));
        }
        return m_model.get();
    }

    Support m_support;
    std::unique_ptr<calmora::AppModel> m_model;
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("CALMORA_AUDIO_BACKEND", "sim");
    previousHandler = qInstallMessageHandler(recordWarnings);
    QApplication app(argc, argv);
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "ui_studio_views", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "studio_views_test_main.moc"
