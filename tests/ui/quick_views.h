// What the Qt Quick Test runners of the views share: a QApplication (the menus are widgets) on
// the offscreen platform, settings and files in a folder of the run's own over the simulated
// audio backend, the module registered into every test engine, a menu presenter that records
// instead of blocking (`menuSpy`), the real application model (`realModel`) and the warnings
// logged while tests run (takeLoggedWarnings). Include in exactly one source of the runner; no moc needed.
//
// A runner's setup object (a QObject whose slots quick_test_main_with_setup calls) forwards to
// QuickViews:
//
//   class Setup : public QObject {
//       Q_OBJECT
//   public slots:
//       void applicationAvailable() { m_views.applicationAvailable(); }
//       void qmlEngineAvailable(QQmlEngine* engine) { m_views.qmlEngineAvailable(*engine); }
//       void cleanupTestCase() { m_views.cleanup(); }
//   private:
//       calmora::test::QuickViews m_views;
//   };
//   int main(int argc, char** argv) {
//       return calmora::test::runQuickViews<Setup>(argc, argv, "name", QUICK_TEST_SOURCE_DIR);
//   }
#pragma once

#include "app/app_model.h"
#include "ui/kit/menu_actions.h"
#include "ui/kit/ui_module.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>

namespace calmora::test {

// The warnings and critical messages logged since the last take. [main]
inline QStringList& loggedWarnings() {
    static QStringList list;
    return list;
}

namespace detail {

inline QtMessageHandler& previousHandler() {
    static QtMessageHandler handler = nullptr;
    return handler;
}

// Records warnings and passes every message on. Notes on the machine rather than the views are
// not recorded: the offscreen platform's on what it cannot do (raise, activate), which are not
// even passed on, and the multimedia backend's on a missing sound server.
inline void recordWarning(QtMsgType type, const QMessageLogContext& context,
                          const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support")))
        return;
    if ((type == QtWarningMsg || type == QtCriticalMsg) &&
        !message.startsWith(QLatin1String("PulseAudioService:")))
        loggedWarnings().append(message);
    static thread_local bool passing = false;
    if (previousHandler() && !passing) {
        passing = true;
        previousHandler()(type, context, message);
        passing = false;
    }
}

// Puts the recorder in front of the handler in place (the test library's, which it installs
// once tests begin).
inline void installRecorder() {
    const QtMessageHandler previous = qInstallMessageHandler(recordWarning);
    if (previous != recordWarning)
        previousHandler() = previous;
}

} // namespace detail

// The warnings logged since the last take; from the first take on, also those logged while a
// test runs (the test library installs its handler when tests begin).
inline QStringList takeLoggedWarnings() {
    detail::installRecorder();
    QStringList list = loggedWarnings();
    loggedWarnings().clear();
    return list;
}

// The runner's shared state, owned by its setup object.
class QuickViews {
public:
    QuickViews() {
        // What the last menu showed (`items`, `checked`, `disabled` by title, `count` menus so
        // far); a test sets `choose` to the title of the item to trigger in the next menu.
        m_menuSpy.insert(QStringLiteral("items"), QStringList());
        m_menuSpy.insert(QStringLiteral("checked"), QStringList());
        m_menuSpy.insert(QStringLiteral("disabled"), QStringList());
        m_menuSpy.insert(QStringLiteral("count"), 0);
        m_menuSpy.insert(QStringLiteral("choose"), QString());
    }

    void applicationAvailable() {
        calmora::ui::initialize();
        calmora::setMenuPresenter([this](QMenu& menu, const QPoint&) { present(menu); });
    }

    // The module and the context properties `menuSpy` and `realModel`.
    void qmlEngineAvailable(QQmlEngine& engine) {
        detail::installRecorder();
        calmora::ui::registerModule(engine);
        engine.rootContext()->setContextProperty(QStringLiteral("menuSpy"), &m_menuSpy);
        engine.rootContext()->setContextProperty(QStringLiteral("realModel"), realModel());
    }

    void cleanup() {
        if (m_model)
            m_model->shutdown();
        m_model.reset();
        calmora::setMenuPresenter({});
    }

    // Created on first use, over the simulated backend, with no timers of its own running.
    calmora::AppModel* realModel() {
        if (!m_model) {
            calmora::AppModel::Environment environment;
            environment.runTimers = false;
            m_model = std::make_unique<calmora::AppModel>(std::move(environment));
        }
        return m_model.get();
    }

private:
    void present(QMenu& menu) {
        QStringList items, checked, disabled;
        const QString choose = m_menuSpy.value(QStringLiteral("choose")).toString();
        QAction* chosen = nullptr;
        for (QAction* action : menu.actions()) {
            if (action->isSeparator())
                continue;
            const QString title = action->iconText();
            items.append(title);
            if (action->isChecked())
                checked.append(title);
            if (!action->isEnabled())
                disabled.append(title);
            if (!choose.isEmpty() && title == choose && action->isEnabled())
                chosen = action;
        }
        m_menuSpy.insert(QStringLiteral("items"), items);
        m_menuSpy.insert(QStringLiteral("checked"), checked);
        m_menuSpy.insert(QStringLiteral("disabled"), disabled);
        m_menuSpy.insert(QStringLiteral("choose"), QString());
        m_menuSpy.insert(QStringLiteral("count"),
                         m_menuSpy.value(QStringLiteral("count")).toInt() + 1);
        if (chosen)
            chosen->trigger();
    }

    QQmlPropertyMap m_menuSpy;
    std::unique_ptr<calmora::AppModel> m_model;
};

// Runs the Qt Quick tests of `sourceDir` with a `Setup` (see above).
template <class Setup>
int runQuickViews(int argc, char** argv, const char* name, const char* sourceDir) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The real model keeps its settings and files in a folder of its own, over simulated audio.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("CALMORA_AUDIO_BACKEND", "sim");
    // The test files are compiled from source at each run: a cached compilation keeps the
    // values of the models' enums as they were when it was made, even after they change.
    qputenv("QML_DISABLE_DISK_CACHE", "1");
    QApplication app(argc, argv);
    Setup setup;
    return quick_test_main_with_setup(argc, argv, name, sourceDir, &setup);
}

} // namespace calmora::test
