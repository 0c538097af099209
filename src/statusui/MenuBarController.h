#pragma once
// On Linux a system tray icon and its menu (QSystemTrayIcon), not a menu bar: the
// application's only permanent interface. The icon shows idle, recording, processing or
// loading models; the menu names the product, shows the hotkey, opens the Settings window and
// quits.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace quillmere {

class SettingsFeature;

class MenuBarController : public QObject {
    Q_OBJECT
public:
    enum IconState { idle = 0, recording = 1, processing = 2, loadingModels = 3 };
    static constexpr int kHotkeyItemTag = 101;

    // Main thread. Creates the tray icon; openSettings shows the Settings window (the
    // composition root owns it).
    MenuBarController(SettingsFeature &settings, std::function<void()> openSettings, QObject *parent = nullptr);
    ~MenuBarController() override;

    // Any thread; applied on the main thread after the current turn, in call order.
    void setState(int state);
    // Any thread: a message of the tray icon (the desktop's notification service shows it
    // where one runs), titled "Quillmere"; notified is emitted as it goes out.
    void showNotification(const QString &message);

    // The "Settings..." item's action.
    void openSettings();
    // Refreshes the hotkey line; runs whenever the menu is about to open.
    void menuWillOpen();

    QSystemTrayIcon &statusItem() const { return *m_statusItem; }
    QMenu &menu() const { return *m_menu; }
    // The item carrying the given tag, or null.
    QAction *itemWithTag(int tag) const;
    // What the icon shows now, and its description (the tooltip).
    int iconState() const { return m_iconState; }
    QString iconName() const { return m_iconName; }

    // A template image: the glyph of an icon resource in the palette's text colour with a
    // thin halo, so it reads on light and dark panels. Null when the resource is missing.
    static QIcon templateIcon(const QString &resource);

signals:
    void notified(const QString &message);

protected:
    // Key equivalents of the open menu (a popup menu does not run its actions' shortcuts).
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setupButton();
    void setupMenu();
    void applyState(int state);
    void setImage(const QString &name, const QString &description);

    SettingsFeature &m_settings;
    std::function<void()> m_openSettings;
    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    std::unique_ptr<QMenu> m_menu;
    int m_iconState = idle;
    QString m_iconName;
};

} // namespace quillmere
