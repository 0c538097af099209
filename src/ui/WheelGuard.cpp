#include "ui/WheelGuard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>

namespace quillmere::style {

namespace {

// The scroll area the widget sits in, if any.
QAbstractScrollArea *enclosingScrollArea(QWidget *widget)
{
    for (QWidget *up = widget->parentWidget(); up; up = up->parentWidget()) {
        if (auto *area = qobject_cast<QAbstractScrollArea *>(up))
            return area;
        if (up->isWindow())
            break;
    }
    return nullptr;
}

class WheelGuard final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Polish && event->type() != QEvent::Wheel)
            return false;
        auto *control = qobject_cast<QWidget *>(watched);
        if (!control || !isValueControl(control))
            return false;
        if (event->type() == QEvent::Polish) {
            if ((control->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus)
                control->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (control->hasFocus())
            return false;
        // Not the control's: the area around it scrolls, as if the control were not there.
        if (QAbstractScrollArea *area = enclosingScrollArea(control))
            QCoreApplication::sendEvent(area->viewport(), event);
        else
            event->ignore();
        return true;
    }
};

QPointer<WheelGuard> &guard()
{
    static QPointer<WheelGuard> instance;
    return instance;
}

} // namespace

bool isValueControl(const QWidget *widget)
{
    // A scroll bar is how the wheel scrolls, not a value the wheel must leave alone.
    if (qobject_cast<const QScrollBar *>(widget))
        return false;
    return qobject_cast<const QComboBox *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget)
           || qobject_cast<const QAbstractSlider *>(widget);
}

void guardValueControlsFromWheel()
{
    if (guard())
        return;
    guard() = new WheelGuard(qApp);
    qApp->installEventFilter(guard());
}

} // namespace quillmere::style
