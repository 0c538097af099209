#include "statusui/RecordingIndicator.h"

#include "platform/WindowCompositing.h"
#include "statusui/IndicatorView.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRegion>
#include <QScreen>
#include <QThread>
#include <QWidget>

#include <algorithm>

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

QRect RecordingIndicator::placeOnScreen(const QRect &visible, const QList<QRect> &windows)
{
    const int gap = 16;
    const QSize size(kSize, kSize);
    const int low = visible.bottom() + 1 - kBottomMargin - kSize;
    const QRect bottomCentre(QPoint(visible.x() + (visible.width() - kSize) / 2, low), size);
    QList<QRect> candidates{bottomCentre};
    for (const QRect &window : windows) {
        const int beside = qBound(visible.top(), window.center().y() - kSize / 2, low);
        candidates.append(QRect(QPoint(window.left() - gap - kSize, beside), size));
        candidates.append(QRect(QPoint(window.right() + 1 + gap, beside), size));
    }
    candidates.append(QRect(QPoint(visible.x() + gap, low), size));
    candidates.append(QRect(QPoint(visible.right() + 1 - gap - kSize, low), size));
    candidates.append(QRect(QPoint(bottomCentre.x(), visible.top() + gap), size));
    for (const QRect &place : candidates) {
        const bool covers = std::any_of(windows.begin(), windows.end(), [&](const QRect &w) { return w.intersects(place); });
        if (visible.contains(place) && !covers)
            return place;
    }
    return bottomCentre;
}

void RecordingIndicator::place()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen || !m_view)
        return;
    QList<QRect> windows;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top != m_view && top->isVisible() && !top->isMinimized() && top->windowType() != Qt::Popup
            && top->windowType() != Qt::ToolTip)
            windows.append(top->frameGeometry());
    }
    m_view->setGeometry(placeOnScreen(screen->availableGeometry(), windows));
}

void RecordingIndicator::createWindow()
{
    if (!QGuiApplication::primaryScreen())
        return;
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
    m_view = view;
}

void RecordingIndicator::presentWindow()
{
    if (!m_view)
        createWindow();
    if (!m_view)
        return;
    place(); // clear of the windows that show now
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
