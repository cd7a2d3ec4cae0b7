/*
 * Builds pop-up menus item by item and shows them through a replaceable presenter. add() stores a
 * handler and ties its index to a QAction, and triggering that action leads through run() back to
 * the handler. The popup functions pass a position to present(), which blocks until the menu
 * closes.
 */
#include "ui/kit/menu_actions.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QQuickItem>
#include <QTimer>

namespace calmora {

namespace {

MenuPresenter& presenter() {
    static MenuPresenter instance;
    return instance;
}

int g_openMenus = 0;

} // namespace

void setMenuPresenter(MenuPresenter p) { presenter() = std::move(p); }

bool menuIsOpen() { return g_openMenus > 0; }

MenuActions::MenuActions(QObject* parent) : QObject(parent) {}

MenuActions::~MenuActions() = default;

QMenu& MenuActions::menu() {
    if (!m_menu)
        m_menu = std::make_unique<QMenu>();
    return *m_menu;
}

QString MenuActions::escapedTitle(const QString& title) {
    QString text = title;
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

QAction* MenuActions::add(const QString& title, std::function<void()> handler, bool checked) {
    auto* action = new QAction(escapedTitle(title), &menu());
    // Taken before the push below, so it equals the handler's index: the first item gets 0.
    const int tag = static_cast<int>(m_handlers.size());
    action->setData(tag);
    action->setEnabled(true);
    if (checked) {
        action->setCheckable(true);
        action->setChecked(true);
    }
    m_handlers.push_back(std::move(handler));
    connect(action, &QAction::triggered, this, [this, action] { run(action->data().toInt()); });
    menu().addAction(action);
    return action;
}

void MenuActions::run(int tag) {
    if (tag < 0 || static_cast<size_t>(tag) >= m_handlers.size())
        return;
    // A copy: the handler may rebuild this menu.
    const std::function<void()> handler = m_handlers[static_cast<size_t>(tag)];
    if (handler)
        handler();
}

void MenuActions::addItem(const QString& title, const QJSValue& handler, bool checked) {
    add(
        title,
        [this, handler] {
            // The zero timer defers the call until control returns to an event loop. With this
            // object as its context, the call is dropped if the object is destroyed first.
            QTimer::singleShot(0, this, [handler]() mutable {
                if (handler.isCallable())
                    handler.call();
            });
        },
        checked);
}

void MenuActions::addInfo(const QString& title) {
    QAction* action = menu().addAction(escapedTitle(title));
    action->setEnabled(false);
}

void MenuActions::addSeparator() { menu().addSeparator(); }

void MenuActions::popup() { present(QCursor::pos()); }

void MenuActions::popupBelow(QQuickItem* item) {
    if (!item) {
        popup();
        return;
    }
    present(item->mapToGlobal(QPointF(0, item->height())).toPoint());
}

// Taking the menu out of m_menu makes the next menu() call create a new one. With no menu built,
// nothing is shown and openChanged() is not emitted.
void MenuActions::present(const QPoint& globalPos) {
    // The menu lives until the presenter returns, even if a handler rebuilds this object's menu.
    std::unique_ptr<QMenu> shown = std::move(m_menu);
    if (!shown)
        return;
    m_open = true;
    // Both the flag and the process-wide count change before the signal, so a slot on
    // openChanged() reads current values from isOpen() and menuIsOpen(). A count, unlike a flag,
    // stays right when a second menu opens during the first.
    ++g_openMenus;
    emit openChanged();
    if (presenter())
        presenter()(*shown, globalPos);
    else
        shown->exec(globalPos);
    --g_openMenus;
    m_open = false;
    emit openChanged();
    m_handlers.clear();
}

} // namespace calmora
