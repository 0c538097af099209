#include "setup/SetupWindowController.h"

#include "platform/Platform.h"
#include "setup/SetupState.h"
#include "setup/SetupView.h"
#include "ui/Style.h"
#include "ui/WindowPlacement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace quillmere {

class SetupWindow : public QWidget {
public:
    explicit SetupWindow(SetupWindowController &controller) : m_controller(controller) {}

    // The wizard's size where the screen's free area holds it with its frame; else as much as
    // fits, placed so that the whole frame is on screen (the step scrolls). At the default
    // font the size is fixed; a larger font grows it in proportion, and the user may widen
    // or heighten it further.
    void fitToScreen()
    {
        QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            return;
        const QRect free = screen->availableGeometry();
        const QRect frame = frameGeometry();
        const QRect inner = geometry();
        m_frame = QMargins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                           frame.bottom() - inner.bottom());
        const QSize around(m_frame.left() + m_frame.right(), m_frame.top() + m_frame.bottom());
        const qreal grown = style::fontGrowth();
        const QSize drawn(SetupWindowController::kWidth, SetupWindowController::kHeight);
        const QSize wanted = (QSizeF(drawn) * grown).toSize();
        const QSize room = free.size() - around;
        QSize size = wanted.boundedTo(room);
        if (grown <= 1.0) {
            setFixedSize(size);
        } else {
            // Never below the size at the default font (where the screen has it); the user's
            // own larger size stays.
            setMinimumSize(drawn.boundedTo(room));
            setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
            if (m_userSized)
                size = this->size().boundedTo(room);
            resize(size);
        }
        QRect outer(QPoint(), size + around);
        outer.moveCenter(free.center());
        outer.moveTop(qMax(outer.top(), free.top()));
        outer.moveLeft(qMax(outer.left(), free.left()));
        if (pos() != outer.topLeft())
            move(outer.topLeft());
    }

protected:
    // The window manager puts its frame around the window after it shows: fit again once the
    // frame is known.
    void moveEvent(QMoveEvent *event) override
    {
        QWidget::moveEvent(event);
        refitForNewFrame();
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        // A size of the window manager's (the user dragged the border), not one of ours.
        if (event->spontaneous() && isVisible() && minimumSize() != maximumSize())
            m_userSized = true;
        refitForNewFrame();
    }

    void closeEvent(QCloseEvent *event) override
    {
        if (!m_controller.windowShouldClose()) {
            event->ignore();
            return;
        }
        event->accept();
        m_controller.windowWillClose();
    }

private:
    void refitForNewFrame()
    {
        if (!isVisible())
            return;
        const QRect frame = frameGeometry();
        const QRect inner = geometry();
        const QMargins now(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                           frame.bottom() - inner.bottom());
        if (now != m_frame)
            fitToScreen();
    }

    SetupWindowController &m_controller;
    QMargins m_frame;
    bool m_userSized = false;
};


SetupWindowController::SetupWindowController(SettingsFeature &settings, ModelsFeature &models,
                                             RecordingCoordinator &recordingCoordinator, const Platform &platform,
                                             std::function<void()> onRegisterHotkey, QObject *parent)
    : QObject(parent)
    , terminate([] { QCoreApplication::exit(0); }) // the wizard's own close refusal must not stop it
    , m_settings(settings)
    , m_models(models)
    , m_recordingCoordinator(recordingCoordinator)
    , m_platform(platform)
    , m_onRegisterHotkey(std::move(onRegisterHotkey))
{
}

SetupWindowController::~SetupWindowController()
{
    delete m_window.data();
}

QWidget *SetupWindowController::window() const
{
    return m_window;
}

void SetupWindowController::showWindow(SetupState::StoredKeys knownKeys)
{
    if (m_window && m_window->isVisible()) {
        bringToFront(m_window);
        return;
    }
    m_state = std::make_unique<SetupState>(m_settings, m_models, m_platform, nullptr, std::move(knownKeys));
    delete m_window.data();
    auto *window = new SetupWindow(*this);
    window->setWindowTitle(QStringLiteral("Quillmere Setup"));
    // Titled only: no close, minimise or resize control.
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    window->fitToScreen();
    style::setUpInput(window);
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    QPointer<SetupWindowController> self(this);
    auto *view = new SetupView(*m_state, m_settings, m_models, m_recordingCoordinator, m_platform, m_onRegisterHotkey,
                               [self] {
                                   // After the click has returned: the window goes away with it.
                                   QTimer::singleShot(0, [self] {
                                       if (self)
                                           self->finishSetup();
                                   });
                               },
                               m_endpoints);
    layout->addWidget(view);
    m_window = window;
    window->show();
    window->fitToScreen();
    bringToFront(window);
}

bool SetupWindowController::windowShouldClose()
{
    if (m_closingForCompletion)
        return true;
    QMessageBox alert(m_window);
    alert.setWindowTitle(QStringLiteral("Quillmere Setup"));
    alert.setIcon(QMessageBox::Warning);
    alert.setText(QStringLiteral("Setup Required"));
    alert.setInformativeText(
        QStringLiteral("Quillmere needs to be set up before you can use it. Do you want to quit?"));
    QPushButton *continueButton = alert.addButton(QStringLiteral("Continue Setup"), QMessageBox::RejectRole);
    QPushButton *quitButton = alert.addButton(QStringLiteral("Quit"), QMessageBox::DestructiveRole);
    alert.setDefaultButton(continueButton);
    alert.setEscapeButton(continueButton);
    alert.exec();
    if (alert.clickedButton() == quitButton && terminate)
        terminate();
    return false;
}

void SetupWindowController::windowWillClose()
{
    if (m_window)
        m_window->deleteLater();
    m_window = nullptr;
    m_state.reset();
}

void SetupWindowController::completeSetup()
{
    finishSetup();
}

void SetupWindowController::finishSetup()
{
    if (!m_window)
        return; // at most once per shown wizard
    m_closingForCompletion = true;
    m_window->close();
    m_closingForCompletion = false;
    windowWillClose();
    if (onSetupComplete)
        onSetupComplete();
}

} // namespace quillmere
