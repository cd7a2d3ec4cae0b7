// Qt Quick Test runner for the panel's views: what every views runner has (../quick_views.h):
// the module registered into every test engine, menus recorded in `menuSpy`, and the real
// application model over the simulated audio backend as `realModel`.
#include "../quick_views.h"

namespace {

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() { m_views.applicationAvailable(); }
    void qmlEngineAvailable(QQmlEngine* engine) { m_views.qmlEngineAvailable(*engine); }
    void cleanupTestCase() { m_views.cleanup(); }

private:
    calmora::test::QuickViews m_views;
};

} // namespace

int main(int argc, char** argv) {
    return calmora::test::runQuickViews<Setup>(argc, argv, "ui_views", QUICK_TEST_SOURCE_DIR);
}

#include "views_test_main.moc"
