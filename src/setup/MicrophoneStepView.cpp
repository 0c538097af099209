#include "setup/MicrophoneStepView.h"

#include "configuration/SettingsFeature.h"
#include "platform/Desktop.h"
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
    refreshStatus();
}

MicrophoneStepView::PermissionStatus MicrophoneStepView::readStatus() const
{
    return m_audio && m_audio->defaultInputAvailable() ? PermissionStatus::authorized : PermissionStatus::denied;
}

std::vector<AudioInputDevice> MicrophoneStepView::listDevices() const
{
    return m_audio ? m_audio->inputDevices() : std::vector<AudioInputDevice>{};
}

void MicrophoneStepView::refreshStatus()
{
    m_permissionStatus = readStatus();
    m_availableDevices = listDevices();
    m_selectedDeviceID = m_settings.selectedDeviceID();
    redraw();
}

void MicrophoneStepView::requestMicrophoneAccess()
{
    const bool granted = readStatus() == PermissionStatus::authorized;
    QPointer<MicrophoneStepView> self(this);
    QTimer::singleShot(0, this, [self, granted] {
        if (self)
            self->handleAccessResult(granted);
    });
}

void MicrophoneStepView::handleAccessResult(bool granted)
{
    m_state.refreshRequirements();
    m_permissionStatus = readStatus();
    if (granted) {
        m_availableDevices = listDevices();
        m_selectedDeviceID = m_settings.selectedDeviceID();
    }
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
        if (pickerHadFocus)
            picker->setFocus(Qt::OtherFocusReason);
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
    QLabel *notice = centredText(QStringLiteral("No microphone is available. Please connect one or enable it in:\n"
                                                "Sound Settings > Input"),
                                 TextStyle::caption, Color::orange);
    notice->setObjectName(QStringLiteral("deniedNotice"));
    m_section->addWidget(notice);
    if (m_desktop && m_desktop->soundSettingsAvailable()) {
        auto *open = new QPushButton(QStringLiteral("Open Sound Settings"));
        open->setObjectName(QStringLiteral("openSoundSettings"));
        connect(open, &QPushButton::clicked, this, &MicrophoneStepView::openMicrophoneSettings);
        m_section->addWidget(open, 0, Qt::AlignHCenter);
    }
}

} // namespace quillmere
