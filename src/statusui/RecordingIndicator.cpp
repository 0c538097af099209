#include "statusui/RecordingIndicator.h"

#include "platform/WindowCompositing.h"
#include "statusui/IndicatorView.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRegion>
#include <QScreen>
#include <QThread>

namespace quillmere {

RecordingIndicator &RecordingIndicator::shared()
{
    static RecordingIndicator *instance = new RecordingIndicator;
    return *instance;
}

RecordingIndicator::RecordingIndicator()
{
    // The queued work must run on the main thread whoever asked first.
    if (auto *app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
}

void RecordingIndicator::show()
{
    QMetaObject::invokeMethod(this, [this] {
        m_mode = IndicatorMode::recording;
        presentWindow();
    }, Qt::QueuedConnection);
}

void RecordingIndicator::showProcessing()
{
    QMetaObject::invokeMethod(this, [this] {
        m_mode = IndicatorMode::processing;
        if (m_view)
            m_view->setMode(m_mode);
    }, Qt::QueuedConnection);
}

void RecordingIndicator::hide()
{
    QMetaObject::invokeMethod(this, [this] { dismissWindow(); }, Qt::QueuedConnection);
}

QWidget *RecordingIndicator::window() const
{
    return m_view;
}

bool RecordingIndicator::fades() const
{
    return m_fadesOverride ? *m_fadesOverride : compositingManagerRunning();
}

void RecordingIndicator::createWindow()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect visible = screen->availableGeometry();
    const int middle = visible.x() + visible.width() / 2;
    const int bottom = visible.y() + visible.height();

    const bool translucent = fades();
    auto *view = new IndicatorView(translucent);
    view->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                         | Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput
                         | Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint);
    view->setAttribute(Qt::WA_ShowWithoutActivating);
    view->setFocusPolicy(Qt::NoFocus);
    view->setWindowTitle(QStringLiteral("Quillmere"));
    if (translucent) {
        view->setAttribute(Qt::WA_TranslucentBackground);
    } else {
        // Without a compositor there is no alpha: cut the rounded corners out instead.
        QPainterPath shape;
        shape.addRoundedRect(QRectF(0, 0, kSize, kSize), 16, 16);
        view->setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
    view->setGeometry(middle - kSize / 2, bottom - kBottomMargin - kSize, kSize, kSize);
    m_view = view;
}

void RecordingIndicator::presentWindow()
{
    if (!m_view)
        createWindow();
    if (!m_view)
        return;
    m_view->setMode(m_mode);
    // A show wins over a fade-out still running.
    if (m_fade)
        m_fade->stop(); // deletes itself; a stopped fade-out never hides
    if (!fades()) {
        m_view->setWindowOpacity(1.0);
        m_view->show();
        m_view->raise();
        return;
    }
    m_view->setWindowOpacity(0.0);
    m_view->show();
    m_view->raise();
    auto *fade = new QPropertyAnimation(m_view, "windowOpacity", this);
    fade->setDuration(kFadeInMs);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    m_fade = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void RecordingIndicator::dismissWindow()
{
    if (!m_view)
        return;
    if (m_fade)
        m_fade->stop(); // deletes itself; a stopped fade-out never hides
    if (!fades() || !m_view->isVisible()) {
        m_view->hide();
        return;
    }
    auto *fade = new QPropertyAnimation(m_view, "windowOpacity", this);
    fade->setDuration(kFadeOutMs);
    fade->setStartValue(m_view->windowOpacity());
    fade->setEndValue(0.0);
    QPointer<IndicatorView> view = m_view;
    // finished is not emitted for a fade that a later show stopped.
    connect(fade, &QPropertyAnimation::finished, this, [view] {
        if (view)
            view->hide();
    });
    m_fade = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace quillmere
