#include "statusui/MenuBarController.h"

#include "configuration/SettingsFeature.h"
#include "platform/HotkeyLabel.h"
#include "platform/Log.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QSvgRenderer>
#include <QSystemTrayIcon>


namespace quillmere {

namespace {

const QString kAssetIcon = QStringLiteral("MenuBarIcon");

QString resourcePath(const QString &name)
{
    return QStringLiteral(":/icons/%1.svg").arg(name);
}

} // namespace

QIcon MenuBarController::templateIcon(const QString &resource)
{
    if (!QFile::exists(resource))
        return {};
    QSvgRenderer renderer(resource);
    if (!renderer.isValid())
        return {};
    const QPalette palette = QApplication::palette();
    const QColor ink = palette.color(QPalette::WindowText);
    QColor halo = palette.color(QPalette::Window);
    halo.setAlphaF(0.55f);
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64}) {
        // The glyph's coverage, then the halo under it and the ink over it.
        QImage mask(side, side, QImage::Format_ARGB32_Premultiplied);
        mask.fill(Qt::transparent);
        {
            QPainter p(&mask);
            p.setRenderHint(QPainter::Antialiasing);
            renderer.render(&p, QRectF(side * 0.04, side * 0.04, side * 0.92, side * 0.92));
        }
        auto tinted = [&](const QColor &colour) {
            QImage out = mask;
            QPainter p(&out);
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(out.rect(), colour);
            return out;
        };
        const QImage haloImage = tinted(halo);
        const QImage inkImage = tinted(ink);
        QImage result(side, side, QImage::Format_ARGB32_Premultiplied);
        result.fill(Qt::transparent);
        {
            QPainter p(&result);
            const int d = std::max(1, side / 24);
            for (int dx = -d; dx <= d; dx += d)
                for (int dy = -d; dy <= d; dy += d)
                    if (dx || dy)
                        p.drawImage(dx, dy, haloImage);
            p.drawImage(0, 0, inkImage);
        }
        icon.addPixmap(QPixmap::fromImage(result));
    }
    return icon;
}

MenuBarController::MenuBarController(SettingsFeature &settings, std::function<void()> openSettings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_openSettings(std::move(openSettings))
    , m_statusItem(std::make_unique<QSystemTrayIcon>())
{
    setupButton();
    setupMenu();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        logLine(QStringLiteral("No system tray available: the status icon shows once a tray runs"));
    }
    // Qt docks the icon as soon as a tray host appears.
    m_statusItem->show();
}

MenuBarController::~MenuBarController()
{
    m_statusItem->hide();
}

void MenuBarController::setImage(const QString &name, const QString &description)
{
    const QIcon icon = templateIcon(resourcePath(name));
    // An unknown symbol leaves the button without an image.
    m_statusItem->setIcon(icon);
    m_iconName = icon.isNull() ? QString() : name;
    m_statusItem->setToolTip(description);
}

void MenuBarController::setupButton()
{
    if (QFile::exists(resourcePath(kAssetIcon)))
        setImage(kAssetIcon, QStringLiteral("Quillmere"));
    else
        setImage(QStringLiteral("mic"), QStringLiteral("Quillmere"));
}

void MenuBarController::setupMenu()
{
    m_menu = std::make_unique<QMenu>();
    QAction *title = m_menu->addAction(QStringLiteral("Quillmere"));
    title->setEnabled(false);
    m_menu->addSeparator();
    QAction *hotkey = m_menu->addAction(QStringLiteral("Hotkey: ") + hotkeyLabel(m_settings.hotkeyKeyCode()));
    hotkey->setEnabled(false);
    hotkey->setData(kHotkeyItemTag);
    m_menu->addSeparator();
    QAction *settingsItem = m_menu->addAction(QStringLiteral("Settings..."));
    settingsItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settingsItem->setShortcutVisibleInContextMenu(true);
    connect(settingsItem, &QAction::triggered, this, &MenuBarController::openSettings);
    m_menu->addSeparator();
    QAction *quit = m_menu->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutVisibleInContextMenu(true);
    quit->setObjectName(QStringLiteral("quit"));
    // exit, not quit: an open window (the setup wizard) must not be able to refuse.
    connect(quit, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);

    connect(m_menu.get(), &QMenu::aboutToShow, this, &MenuBarController::menuWillOpen);
    m_menu->installEventFilter(this);
    m_statusItem->setContextMenu(m_menu.get());
    // A left click opens the same menu, as a status item does.
    connect(m_statusItem.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger)
            m_menu->popup(QCursor::pos());
    });
}

bool MenuBarController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_menu.get() || event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const QKeySequence pressed(static_cast<QKeyEvent *>(event)->keyCombination());
    for (QAction *action : m_menu->actions()) {
        if (action->isEnabled() && !action->shortcut().isEmpty() && action->shortcut() == pressed) {
            m_menu->hide();
            action->trigger();
            return true;
        }
    }
    return false;
}

QAction *MenuBarController::itemWithTag(int tag) const
{
    for (QAction *action : m_menu->actions())
        if (action->data().isValid() && action->data().toInt() == tag)
            return action;
    return nullptr;
}

void MenuBarController::menuWillOpen()
{
    if (QAction *item = itemWithTag(kHotkeyItemTag))
        item->setText(QStringLiteral("Hotkey: ") + hotkeyLabel(m_settings.hotkeyKeyCode()));
}

void MenuBarController::openSettings()
{
    if (m_openSettings)
        m_openSettings();
}

void MenuBarController::setState(int state)
{
    QPointer<MenuBarController> self(this);
    QMetaObject::invokeMethod(this, [self, state] {
        if (self)
            self->applyState(state);
    }, Qt::QueuedConnection);
}

void MenuBarController::showNotification(const QString &message)
{
    QPointer<MenuBarController> self(this);
    QMetaObject::invokeMethod(this, [self, message] {
        if (!self)
            return;
        self->m_statusItem->showMessage(QStringLiteral("Quillmere"), message, QSystemTrayIcon::Warning, 8000);
        emit self->notified(message);
    }, Qt::QueuedConnection);
}

void MenuBarController::applyState(int state)
{
    switch (state) {
    case idle:
        if (QFile::exists(resourcePath(kAssetIcon)))
            setImage(kAssetIcon, QStringLiteral("Quillmere"));
        else
            setImage(QStringLiteral("mic"), QStringLiteral("Quillmere - Idle"));
        break;
    case recording:
        setImage(QStringLiteral("mic.fill"), QStringLiteral("Quillmere - Recording"));
        break;
    case processing:
        setImage(QStringLiteral("ellipsis.circle"), QStringLiteral("Quillmere - Processing"));
        break;
    case loadingModels:
        setImage(QStringLiteral("arrow.down.circle"), QStringLiteral("Quillmere - Loading Models"));
        break;
    default:
        return; // only the four states exist
    }
    m_iconState = state;
}

} // namespace quillmere
