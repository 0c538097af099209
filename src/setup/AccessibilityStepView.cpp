#include "setup/AccessibilityStepView.h"

#include "platform/Desktop.h"
#include "setup/SetupState.h"
#include "setup/StepParts.h"
#include "ui/BusyIndicator.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere {

using namespace setup_parts;
using style::Color;
using style::TextStyle;

AccessibilityStepView::AccessibilityStepView(SetupState &state, const Desktop *desktop, QWidget *parent)
    : QWidget(parent), m_state(state), m_desktop(desktop)
{
    QVBoxLayout *column = stepColumn(this);
    column->addWidget(symbolImage(QStringLiteral("lock.shield"), 60, Color::blue), 0, Qt::AlignHCenter);
    column->addWidget(stepTitle(QStringLiteral("Accessibility Permission")));
    column->addWidget(centredText(
        QStringLiteral("Quillmere needs accessibility permission to detect when you press the hotkey."),
        TextStyle::body, Color::secondary));
    column->addStretch(1);
    m_status = new QVBoxLayout;
    m_status->setSpacing(16);
    column->addLayout(m_status);
    column->addStretch(1);
    connect(&state, &SetupState::requirementsChanged, this, &AccessibilityStepView::redraw);
    redraw();
}

void AccessibilityStepView::redraw()
{
    clearLayout(m_status);
    if (m_state.requirements().accessibility) {
        QWidget *granted = symbolLabel(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Permission Granted"),
                                       TextStyle::headline, Color::green);
        granted->setObjectName(QStringLiteral("granted"));
        m_status->addWidget(granted, 0, Qt::AlignHCenter);
        return;
    }
    // No settings page grants input access on Linux: the button checks again at once.
    auto *check = new QPushButton(style::symbolIcon(QStringLiteral("arrow.clockwise")), QStringLiteral("Check Again"));
    check->setObjectName(QStringLiteral("requestAccessibility"));
    makeProminent(check, /*large=*/true);
    connect(check, &QPushButton::clicked, this, &AccessibilityStepView::requestAccessibility);
    m_status->addWidget(check, 0, Qt::AlignHCenter);
    QString why = m_desktop ? m_desktop->inputAccessProblem() : QString();
    if (why.isEmpty())
        why = QStringLiteral("Quillmere needs an X11 session with the XInput 2.2 and XTest extensions.");
    QLabel *hint = centredText(why, TextStyle::caption, Color::secondary);
    hint->setObjectName(QStringLiteral("hint"));
    m_status->addWidget(hint);
    m_status->addWidget(new BusyIndicator(26), 0, Qt::AlignHCenter);
    m_status->addWidget(centredText(QStringLiteral("Waiting for permission..."), TextStyle::caption, Color::secondary));
}

void AccessibilityStepView::requestAccessibility()
{
    m_state.refreshRequirements();
}

void AccessibilityStepView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    startPolling();
}

void AccessibilityStepView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    stopPolling();
}

void AccessibilityStepView::startPolling()
{
    if (m_pollTimer)
        return;
    auto *timer = new QTimer(this);
    timer->setInterval(pollIntervalMs);
    connect(timer, &QTimer::timeout, this, &AccessibilityStepView::pollPermission);
    timer->start();
    m_pollTimer = timer;
}

void AccessibilityStepView::pollPermission()
{
    m_state.refreshRequirements();
    if (m_state.requirements().accessibility)
        stopPolling();
}

void AccessibilityStepView::stopPolling()
{
    if (!m_pollTimer)
        return;
    m_pollTimer->stop();
    m_pollTimer->deleteLater();
    m_pollTimer = nullptr;
}

} // namespace quillmere
