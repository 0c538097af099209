#pragma once
// The tray icon and its menu: the application's only permanent interface. The icon shows
// idle, recording, processing or loading models; the menu names the product, shows the
// hotkey, opens the Settings window and quits.
#include <QObject>
#include <QString>

#include <memory>

class QAction;
class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace quillmere {

class ModelsFeature;
class SettingsFeature;
class SettingsWindowController;
struct Platform;

class MenuBarController : public QObject {
    Q_OBJECT
public:
    enum IconState { idle = 0, recording = 1, processing = 2, loadingModels = 3 };
    static constexpr int kHotkeyItemTag = 101;

    // Main thread. Creates the tray icon and the Settings window controller (no window).
    // platform must outlive the controller.
    MenuBarController(SettingsFeature &settings, ModelsFeature &models, const Platform &platform,
                      QObject *parent = nullptr);
    ~MenuBarController() override;

    // Any thread; applied on the main thread after the current turn, in call order.
    void setState(int state);

    // The "Settings..." item's action.
    void openSettings();
    // Refreshes the hotkey line; runs whenever the menu is about to open.
    void menuWillOpen();

    QSystemTrayIcon &statusItem() const { return *m_statusItem; }
    QMenu &menu() const { return *m_menu; }
    SettingsWindowController &settingsController() const { return *m_settingsController; }
    // The item carrying the given tag, or null.
    QAction *itemWithTag(int tag) const;
    // What the icon shows now, and its description (the tooltip).
    int iconState() const { return m_iconState; }
    QString iconName() const { return m_iconName; }

    // A template image: the glyph of an icon resource in the palette's text colour with a
    // thin halo, so it reads on light and dark panels. Null when the resource is missing.
    static QIcon templateIcon(const QString &resource);

protected:
    // Key equivalents of the open menu (a popup menu does not run its actions' shortcuts).
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setupButton();
    void setupMenu();
    void applyState(int state);
    void setImage(const QString &name, const QString &description);

    SettingsFeature &m_settings;
    ModelsFeature &m_models;
    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    std::unique_ptr<SettingsWindowController> m_settingsController;
    std::unique_ptr<QMenu> m_menu;
    int m_iconState = idle;
    QString m_iconName;
};

} // namespace quillmere
