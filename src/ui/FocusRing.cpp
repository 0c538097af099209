/*
 * Keeps one overlay widget around whichever control has the keyboard focus, and lets views name
 * the control that should get the focus first. The follower hears of focus changes from the
 * application, puts an event filter on the focused control and repositions the overlay whenever
 * that control moves, resizes, hides or changes parent. The overlay is a sibling of the control,
 * so both share the parent's coordinates. Opting out and the first control are kept as dynamic
 * properties on the widgets themselves.
 */
#include "ui/FocusRing.h"

#include "ui/Style.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

namespace quillmere::style {

namespace {

constexpr char ownRingProperty[] = "quillmereDrawsOwnFocusRing";
constexpr char firstFocusProperty[] = "quillmereFirstFocus";
constexpr int ringWidth = 2;

// Lies over the control's edge, so it lets the mouse through and takes no focus; otherwise it
// would swallow clicks or draw the ring to itself.
class RingOverlay final : public QWidget {
public:
    explicit RingOverlay(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The highlight colour, brightened where a dark theme's deep blue would not show.
        const QColor ring = readableOn(palette().color(QPalette::Active, QPalette::Highlight),
                                       palette().color(QPalette::Window));
        painter.setPen(QPen(ring, ringWidth));
        painter.setBrush(Qt::NoBrush);
        // The pen is centred on its path: moved in by half its width, 1 px, the whole 2 px stroke
        // stays inside the overlay.
        const qreal half = ringWidth / 2.0;
        painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), 4, 4);
    }
};

// Follows QApplication's focus: puts the overlay around the focused control, keeps it there
// while the control moves or resizes, and takes it away when the control hides or goes.
class RingFollower final : public QObject {
public:
    explicit RingFollower(QObject *parent) : QObject(parent)
    {
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) { follow(now); });
        // A control may have had the focus before the follower existed, and no signal would report
        // it.
        follow(QApplication::focusWidget());
    }

    QWidget *overlay() const { return m_overlay && m_overlay->isVisible() ? m_overlay.data() : nullptr; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_target) {
            switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::ParentChange:
            case QEvent::ZOrderChange: place(); break;
            default: break;
            }
        }
        // Only watches: the control still gets its event.
        return false;
    }

private:
    // A control without a parent has no sibling place for the overlay, so it gets no ring.
    static bool wantsRing(const QWidget *control)
    {
        if (!control || !control->parentWidget() || control->property(ownRingProperty).toBool())
            return false;
        // Popup lists and menus show their current entry instead.
        return control->window()->windowType() != Qt::Popup;
    }

    // Moves the filter from the old control to the new one. With no control that wants a ring,
    // place() still runs, to hide the overlay.
    void follow(QWidget *now)
    {
        if (m_target)
            m_target->removeEventFilter(this);
        m_target = wantsRing(now) ? now : nullptr;
        if (m_target)
            m_target->installEventFilter(this);
        place();
    }

    void place()
    {
        if (!m_target || !m_target->isVisible()) {
            if (m_overlay)
                m_overlay->hide();
            return;
        }
        // The overlay dies with the parent it sits in; the QPointer is then null and a new one is
        // made. setParent() hides a widget, so the show() below is needed after a move too.
        QWidget *parent = m_target->parentWidget();
        if (!m_overlay)
            m_overlay = new RingOverlay(parent);
        else if (m_overlay->parentWidget() != parent)
            m_overlay->setParent(parent);
        // 2 px of ring and 1 px of gap on each side: a control at (10, 10) of 100 x 30 gets an
        // overlay at (7, 7) of 106 x 36.
        const QRect around = m_target->geometry().adjusted(-ringWidth - 1, -ringWidth - 1, ringWidth + 1, ringWidth + 1);
        m_overlay->setGeometry(around.intersected(parent->rect()));
        m_overlay->show();
        // Siblings raised later would cover the ring. The filter watches only the control, so
        // raising the overlay does not lead back here.
        m_overlay->raise();
        m_overlay->update();
    }

    QPointer<QWidget> m_target;
    QPointer<RingOverlay> m_overlay;
};

QPointer<RingFollower> &follower()
{
    static QPointer<RingFollower> instance;
    return instance;
}

} // namespace

void showFocusRings()
{
    if (!follower())
        follower() = new RingFollower(qApp);
}

void setDrawsOwnFocusRing(QWidget *control)
{
    control->setProperty(ownRingProperty, true);
}

QWidget *focusRingOverlay()
{
    return follower() ? follower()->overlay() : nullptr;
}

void setFirstFocus(QWidget *view, QWidget *control)
{
    // Held as a QPointer, so a control deleted in the meantime reads as null in focusFirst().
    view->setProperty(firstFocusProperty, QVariant::fromValue(QPointer<QObject>(control)));
}

bool focusFirst(QWidget *view)
{
    auto *control = qobject_cast<QWidget *>(view->property(firstFocusProperty).value<QPointer<QObject>>().data());
    // isVisibleTo() asks whether the control would show once its window does, so this also works
    // before the window is up.
    if (!control || !control->isEnabled() || !control->isVisibleTo(view->window()) || control->focusPolicy() == Qt::NoFocus)
        return false;
    control->setFocus(Qt::OtherFocusReason);
    return true;
}

bool focusFirstTabStop(QWidget *view)
{
    // The focus chain is a ring through the whole window: the walk ends when it comes back to the
    // view, and widgets outside the view are skipped.
    for (QWidget *next = view->nextInFocusChain(); next && next != view; next = next->nextInFocusChain()) {
        // A scroll area only holds the controls; the first of them is meant.
        if (!view->isAncestorOf(next) || qobject_cast<QScrollArea *>(next))
            continue;
        if ((next->focusPolicy() & Qt::TabFocus) && next->isEnabled() && next->isVisibleTo(view->window())) {
            next->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    return false;
}

} // namespace quillmere::style
