#include "ui/HotkeyRecorder.h"

#include "platform/HotkeyLabel.h"
#include "platform/KeyCodes.h"
#include "ui/Style.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace quillmere {

namespace {

// Keys that change the modifier state rather than type something.
bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Mode_switch:
        return true;
    default:
        return false;
    }
}

} // namespace

HotkeyRecorderHold &HotkeyRecorderHold::instance()
{
    static HotkeyRecorderHold hold;
    return hold;
}

void HotkeyRecorderHold::take()
{
    if (++m_holders == 1)
        emit heldChanged(true);
}

void HotkeyRecorderHold::give()
{
    if (--m_holders == 0)
        emit heldChanged(false);
}

const QList<qint64> &HotkeyRecorderView::modifierKeyCodes()
{
    static const QList<qint64> codes{54, 55, 56, 58, 59, 60, 61, 62};
    return codes;
}

HotkeyRecorderView::HotkeyRecorderView(QWidget *parent)
    : QWidget(parent), beep([] { QApplication::beep(); })
{
    // Tab reaches it too: Space or Return then starts a recording, as a click does.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover, false);
    setAccessibleName(QStringLiteral("Hotkey recorder"));
}

HotkeyRecorderView::~HotkeyRecorderView()
{
    setHoldsKeys(false);
}

void HotkeyRecorderView::setHoldsKeys(bool holds)
{
    if (holds == m_holdsKeys)
        return;
    m_holdsKeys = holds;
    if (holds)
        HotkeyRecorderHold::instance().take();
    else
        HotkeyRecorderHold::instance().give();
}

QString HotkeyRecorderView::prompt() const
{
    return m_isRecording ? QStringLiteral("Press a key...") : QStringLiteral("Click to record");
}

bool HotkeyRecorderView::event(QEvent *event)
{
    // Tab and Backtab would move the focus; while recording they are keys like any other.
    if (event->type() == QEvent::KeyPress && m_isRecording) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QWidget::event(event);
}

void HotkeyRecorderView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    startRecording(Qt::MouseFocusReason);
}

void HotkeyRecorderView::startRecording(Qt::FocusReason reason)
{
    m_isRecording = true;
    m_recordedKeyDown = -1;
    setHoldsKeys(true);
    emit recordingChanged(true);
    setFocus(reason);
    update();
}

void HotkeyRecorderView::keyPressEvent(QKeyEvent *event)
{
    event->accept(); // never passed on
    if (isModifierKey(event->key()) || virtualKeyCodeOf(*event) >= 0) {
        modifierChanged(*event);
        return;
    }
    if (!m_isRecording) {
        const bool starts = (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return
                             || event->key() == Qt::Key_Enter) && !event->isAutoRepeat();
        if (starts)
            startRecording(Qt::OtherFocusReason);
        else
            event->ignore(); // the window's keys (Escape closes a sheet) still work
        return;
    }
    // Escape gives up: the key stays what it was.
    if (event->key() == Qt::Key_Escape) {
        stopRecording();
        return;
    }
    if (beep)
        beep();
}

void HotkeyRecorderView::keyReleaseEvent(QKeyEvent *event)
{
    event->accept();
    // A release counts like a press: a key held when recording began is taken as it goes up.
    if (isModifierKey(event->key()) || virtualKeyCodeOf(*event) >= 0)
        modifierChanged(*event);
}

void HotkeyRecorderView::modifierChanged(const QKeyEvent &event)
{
    if (event.isAutoRepeat())
        return;
    const qint64 code = virtualKeyCodeOf(event);
    const bool down = event.type() == QEvent::KeyPress;
    if (!m_isRecording) {
        // The recorded key coming up ends the hold.
        if (!down && m_recordedKeyDown >= 0 && code == m_recordedKeyDown) {
            m_recordedKeyDown = -1;
            setHoldsKeys(false);
        }
        return;
    }
    if (!modifierKeyCodes().contains(code))
        return; // Caps Lock and other modifiers: recording goes on, silently
    emit keyRecorded(code, hotkeyLabel(code));
    m_isRecording = false;
    if (down)
        m_recordedKeyDown = code;
    else
        setHoldsKeys(false);
    emit recordingChanged(false);
    update();
}

void HotkeyRecorderView::stopRecording()
{
    m_isRecording = false;
    m_recordedKeyDown = -1;
    setHoldsKeys(false);
    emit recordingChanged(false);
    update();
}

void HotkeyRecorderView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    stopRecording();
}

void HotkeyRecorderView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Closing the window ends a recording as losing the focus does.
    if (m_isRecording || m_holdsKeys)
        stopRecording();
}

void HotkeyRecorderView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF field = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath path;
    path.addRoundedRect(field, 6, 6);
    const QPalette &pal = palette();
    // The field's ground as drawn: the text is judged against it.
    QColor ground = pal.color(QPalette::Base);
    if (m_isRecording) {
        QColor fill = pal.color(QPalette::Highlight);
        fill.setAlphaF(0.2);
        painter.fillPath(path, fill);
        painter.setPen(QPen(pal.color(QPalette::Highlight), 1));
        ground = style::blended(fill, pal.color(QPalette::Window));
    } else {
        painter.fillPath(path, ground);
        painter.setPen(QPen(pal.color(QPalette::Mid), 1));
    }
    painter.drawPath(path);

    QFont font = this->font();
    font.setPixelSize(13);
    painter.setFont(font);
    // The secondary text colour, lightened or darkened where the palette puts it too near the ground.
    painter.setPen(style::readableOn(style::blended(style::color(style::Color::secondary), ground), ground, 4.5));
    painter.drawText(rect(), Qt::AlignCenter, prompt());
}

QString hotkeyCurrentLine(qint64 keyCode, const QString &label)
{
    QString line = QStringLiteral("Current: ") + label;
    if (hotkeyIsAltGr(keyCode))
        line += QStringLiteral("\nAltGr on this layout: alone it dictates, with a key it types");
    return line;
}

} // namespace quillmere
