#include "setup/MicrophoneStepView.h"

#include "configuration/SettingsFeature.h"
#include "platform/Desktop.h"
#include "platform/Worker.h"
#include "setup/SetupState.h"
#include "setup/StepParts.h"
#include "ui/ElidingComboBox.h"
#include "ui/FocusRing.h"

#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace quillmere {

using namespace setup_parts;
using style::Color;
using style::TextStyle;

MicrophoneStepView::MicrophoneStepView(SetupState &state, SettingsFeature &settings, const AudioSystem *audio,
                                       Desktop *desktop, QWidget *parent)
    : QWidget(parent), m_state(state), m_settings(settings), m_audio(audio), m_desktop(desktop)
{
    QVBoxLayout *column = stepColumn(this);
    column->addWidget(symbolImage(QStringLiteral("mic.fill"), 60, Color::blue), 0, Qt::AlignHCenter);
    column->addWidget(stepTitle(QStringLiteral("Microphone Permission")));
    column->addWidget(centredText(
        QStringLiteral("Quillmere needs microphone access to record your voice for transcription."), TextStyle::body,
        Color::secondary));
    column->addStretch(1);
    m_section = new QVBoxLayout;
    m_section->setSpacing(16);
    column->addLayout(m_section);
    column->addStretch(1);
    connect(&state, &SetupState::requirementsChanged, this, &MicrophoneStepView::redraw);
    m_selectedDeviceID = m_settings.selectedDeviceID();
    redraw();
    refreshStatus();
    // A sound server that starts, or a microphone plugged in, while the step is shown.
    auto *watch = new QTimer(this);
    watch->setObjectName(QStringLiteral("soundServerWatch"));
    connect(watch, &QTimer::timeout, this, [this] {
        if (!m_state.requirements().microphone && !m_asking)
            ask(false);
    });
    watch->start(serverWatchInterval);
}

QCoro::Task<> MicrophoneStepView::ask(bool granting)
{
    if (m_asking) {
        m_grantAsked = m_grantAsked || granting;
        co_return;
    }
    QPointer<MicrophoneStepView> self(this);
    m_asking = true;
    // The worker may outlast the step and the platform (a quit while the server says nothing).
    auto asking = runInWorker([audio = m_audio ? m_audio->shared_from_this() : nullptr] {
        ServerAnswer answer;
        if (!audio)
            return answer;
        answer.state = audio->defaultInputState();
        // A server that is not there has no devices to list.
        if (answer.state != DefaultInputState::noServer && answer.state != DefaultInputState::notAnswering)
            answer.devices = audio->inputDevices();
        return answer;
    });
    const ServerAnswer answer = co_await asking;
    if (!self)
        co_return;
    m_asking = false;
    handleAccessResult(answer, granting || std::exchange(m_grantAsked, false));
}

void MicrophoneStepView::refreshStatus()
{
    ask(false);
}

void MicrophoneStepView::requestMicrophoneAccess()
{
    ask(true);
}

void MicrophoneStepView::handleAccessResult(const ServerAnswer &answer, bool granting)
{
    const bool granted = answer.state == DefaultInputState::available;
    m_serverState = answer.state;
    m_permissionStatus = granted ? PermissionStatus::authorized : PermissionStatus::denied;
    m_availableDevices = answer.devices;
    m_selectedDeviceID = m_settings.selectedDeviceID();
    // Publishes the requirements when the microphone came or went.
    m_state.setMicrophoneAvailable(granted);
    if (granting)
        m_state.refreshRequirements();
    redraw();
}

void MicrophoneStepView::openMicrophoneSettings()
{
    if (m_desktop)
        m_desktop->openSoundSettings();
}

void MicrophoneStepView::deviceSelectionChanged(const QString &id)
{
    m_selectedDeviceID = id;
    m_settings.setSelectedDeviceID(id);
}

void MicrophoneStepView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_pickerFocusPending = !findChild<QComboBox *>(QStringLiteral("microphonePicker"));
}

void MicrophoneStepView::hideEvent(QHideEvent *event)
{
    m_pickerFocusPending = false;
    QWidget::hideEvent(event);
}

void MicrophoneStepView::redraw()
{
    const QWidget *focused = QApplication::focusWidget();
    const bool pickerHadFocus = focused && isAncestorOf(focused) && qobject_cast<const QComboBox *>(focused);
    clearLayout(m_section);
    if (m_state.requirements().microphone) {
        QWidget *granted = symbolLabel(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Permission Granted"),
                                       TextStyle::headline, Color::green);
        granted->setObjectName(QStringLiteral("granted"));
        m_section->addWidget(granted, 0, Qt::AlignHCenter);
        if (m_availableDevices.empty())
            return;
        m_section->addSpacing(8);
        m_section->addWidget(style::divider());
        m_section->addSpacing(8);
        m_section->addWidget(style::label(QStringLiteral("Select Microphone"), TextStyle::headline), 0,
                             Qt::AlignHCenter);
        auto *picker = new ElidingComboBox; // a long device name is cut with an ellipsis
        picker->setObjectName(QStringLiteral("microphonePicker"));
        picker->setAccessibleName(QStringLiteral("Microphone"));
        picker->setMaximumWidth(300);
        picker->setMinimumWidth(220);
        picker->addItem(QStringLiteral("System Default"), QString());
        for (const AudioInputDevice &device : m_availableDevices)
            picker->addItem(device.name, device.id);
        // A stored device the sound server no longer lists matches no entry.
        picker->setPlaceholderText(QStringLiteral("Unavailable microphone"));
        picker->setCurrentIndex(picker->findData(m_selectedDeviceID));
        connect(picker, &QComboBox::activated, this,
                [this, picker](int index) { deviceSelectionChanged(picker->itemData(index).toString()); });
        m_section->addWidget(picker, 0, Qt::AlignHCenter);
        // The step's one choice takes the focus when it comes up, and keeps it when redrawn.
        style::setFirstFocus(this, picker);
        if (pickerHadFocus || m_pickerFocusPending)
            picker->setFocus(Qt::OtherFocusReason);
        m_pickerFocusPending = false;
        return;
    }
    auto *grant = new QPushButton(style::symbolIcon(QStringLiteral("mic.badge.plus")),
                                  QStringLiteral("Grant Microphone Access"));
    grant->setObjectName(QStringLiteral("grantMicrophone"));
    makeProminent(grant, /*large=*/true);
    connect(grant, &QPushButton::clicked, this, &MicrophoneStepView::requestMicrophoneAccess);
    m_section->addWidget(grant, 0, Qt::AlignHCenter);
    if (m_permissionStatus != PermissionStatus::denied)
        return;
    const bool noServer = m_serverState == DefaultInputState::noServer;
    const bool silent = m_serverState == DefaultInputState::notAnswering;
    QLabel *notice = centredText(
        noServer ? QStringLiteral("The sound server is not running: nothing can be recorded.\n"
                                  "This step goes on by itself once it is back.")
        : silent ? QStringLiteral("The sound server does not answer: nothing can be recorded.\n"
                                  "This step goes on by itself once it answers.")
                 : QStringLiteral("No microphone is available. Please connect one or enable it in:\n"
                                  "Sound Settings > Input"),
        TextStyle::caption, Color::orange);
    notice->setObjectName(QStringLiteral("deniedNotice"));
    m_section->addWidget(notice);
    // The sound settings need a server to show anything.
    if (!noServer && !silent && m_desktop && m_desktop->soundSettingsAvailable()) {
        auto *open = new QPushButton(QStringLiteral("Open Sound Settings"));
        open->setObjectName(QStringLiteral("openSoundSettings"));
        connect(open, &QPushButton::clicked, this, &MicrophoneStepView::openMicrophoneSettings);
        m_section->addWidget(open, 0, Qt::AlignHCenter);
    }
}

} // namespace quillmere
