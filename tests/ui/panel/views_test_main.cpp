// Qt Quick Test runner for the panel's views: a QApplication (the menus are widgets), the
// module registered into every test engine, a menu presenter that records instead of blocking,
// and the real application model over the simulated audio backend as `realModel`.
#include "app/app_model.h"
#include "ui/kit/menu_actions.h"
#include "ui/kit/ui_module.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>

namespace {

// What the last menu showed, and which item a test wants chosen.
class MenuSpy : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList items MEMBER m_items NOTIFY shown)
    Q_PROPERTY(QStringList checked MEMBER m_checked NOTIFY shown)
    Q_PROPERTY(QStringList disabled MEMBER m_disabled NOTIFY shown)
    Q_PROPERTY(int count MEMBER m_count NOTIFY shown)
    Q_PROPERTY(QString choose MEMBER m_choose)

public:
    void present(QMenu& menu) {
        m_items.clear();
        m_checked.clear();
        m_disabled.clear();
        QAction* chosen = nullptr;
        for (QAction* action : menu.actions()) {
            if (action->isSeparator())
                continue;
            const QString title = action->iconText();
            m_items.append(title);
            if (action->isChecked())
                m_checked.append(title);
            if (!action->isEnabled())
                m_disabled.append(title);
            if (!m_choose.isEmpty() && title == m_choose && action->isEnabled())
                chosen = action;
        }
        ++m_count;
        m_choose.clear();
        emit shown();
        if (chosen)
            chosen->trigger();
    }

signals:
    void shown();

private:
    QStringList m_items, m_checked, m_disabled;
    QString m_choose;
    int m_count = 0;
};

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        calmora::ui::initialize();
        calmora::setMenuPresenter([this](QMenu& menu, const QPoint&) { m_spy.present(menu); });
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        calmora::ui::registerModule(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("menuSpy"), &m_spy);
        engine->rootContext()->setContextProperty(QStringLiteral("realModel"), realModel());
    }

    void cleanupTestCase() {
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

    MenuSpy m_spy;
    std::unique_ptr<calmora::AppModel> m_model;
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The real model keeps its settings and files in a folder of its own, over simulated audio.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("CALMORA_AUDIO_BACKEND", "sim");
    QApplication app(argc, argv);
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "ui_views", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "views_test_main.moc"
