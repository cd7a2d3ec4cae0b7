// Pop-up menus built in code: QMenu items whose actions are kept as one handler per item, shown
// synchronously at the pointer (or under a control) by a replaceable presenter.
#pragma once

#include <QJSValue>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QMenu;
class QQuickItem;

namespace calmora {

// Shows `menu` at `globalPos` and returns when it closes, the chosen action triggered (or none
// chosen). The default runs QMenu::exec, whose nested event loop blocks; tests install their own.
using MenuPresenter = std::function<void(QMenu& menu, const QPoint& globalPos)>;

// Replaces the presenter for the process; an empty function restores QMenu::exec. [main]
void setMenuPresenter(MenuPresenter presenter);

// True while a menu shown by MenuActions is open (the panel does not hide on focus loss then).
bool menuIsOpen();

// [main] The target of one menu's items (QML type `MenuActions`). An item's tag is the index of
// its handler; the handlers only grow, so a tag stays valid for the life of the menu. Titles are
// shown as given: an "&" is doubled so that it is not taken as a mnemonic.
class MenuActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)

public:
    explicit MenuActions(QObject* parent = nullptr);
    ~MenuActions() override;

    // The menu being built (automatic enabling is not a QMenu notion: items stay as given).
    QMenu& menu();
    bool isOpen() const { return m_open; }

    // Appends an enabled item whose choice runs `handler`; returns it (tag = its handler's
    // index). `checked` gives it a check mark.
    QAction* add(const QString& title, std::function<void()> handler, bool checked = false);
    // Runs the handler of the item `tag`; an unknown tag does nothing.
    void run(int tag);

    // QML: an item whose JavaScript handler runs once the menu has closed (account actions
    // must not run inside the menu's event loop).
    Q_INVOKABLE void addItem(const QString& title, const QJSValue& handler, bool checked = false);
    // A disabled item without action (information such as the signed-in address).
    Q_INVOKABLE void addInfo(const QString& title);
    Q_INVOKABLE void addSeparator();
    // Shows the menu at the pointer and returns when it closes; then starts a new, empty menu.
    Q_INVOKABLE void popup();
    // The same, with the menu's top-left corner under `item`'s bottom-left corner (pickers).
    Q_INVOKABLE void popupBelow(QQuickItem* item);

    // The visible title of an item, with the mnemonic marker doubled.
    static QString escapedTitle(const QString& title);

signals:
    void openChanged();

private:
    void present(const QPoint& globalPos);

    std::unique_ptr<QMenu> m_menu;
    std::vector<std::function<void()>> m_handlers;
    bool m_open = false;
};

} // namespace calmora
