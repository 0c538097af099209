#include "settings/AudioPane.h"

#include "configuration/SettingsFeature.h"
#include "dictation/AudioCapture.h"
#include "platform/AppError.h"
#include "platform/AudioInput.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/Worker.h"
#include "ui/ElidingComboBox.h"
#include "ui/ErrorCaption.h"
#include "ui/FormSection.h"
#include "ui/Style.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmere {

namespace {

constexpr int meterSteps = 1000;

} // namespace

AudioSettingsView::AudioSettingsView(SettingsFeature &settings, const Platform &platform, QWidget *parent)
    : QWidget(parent), m_settings(settings), m_audio(*platform.audio)
{
    QVBoxLayout *page = formPage(this);

    QVBoxLayout *deviceRows = nullptr;
    page->addWidget(formSection(QStringLiteral("Input Device"), &deviceRows));
    auto *pickerRow = new QHBoxLayout;
    // A long device name is cut with an ellipsis in the field, whole in the list and below.
    m_picker = new ElidingComboBox;
    m_picker->setObjectName(QStringLiteral("microphonePicker"));
    m_picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_picker->setMinimumContentsLength(16);
    pickerRow->addWidget(style::label(QStringLiteral("Microphone")));
    pickerRow->addStretch();
    pickerRow->addWidget(m_picker);
    deviceRows->addLayout(pickerRow);
    m_currentLine = style::label(QString(), style::TextStyle::caption, style::Color::secondary);
    m_currentLine->setObjectName(QStringLiteral("currentDevice"));
    m_currentLine->setWordWrap(true);
    deviceRows->addWidget(m_currentLine);
    m_lookingLine = style::label(lookingText, style::TextStyle::caption, style::Color::secondary);
    m_lookingLine->setObjectName(QStringLiteral("lookingForDevices"));
    m_lookingLine->hide();
    deviceRows->addWidget(m_lookingLine);
    m_problem = new ErrorCaption(QStringLiteral("recordingProblem"));
    deviceRows->addWidget(m_problem);

    QVBoxLayout *levelRows = nullptr;
    page->addWidget(formSection(QStringLiteral("Input Level"), &levelRows));
    auto *levelRow = new QHBoxLayout;
    m_meter = new QProgressBar;
    m_meter->setObjectName(QStringLiteral("levelMeter"));
    m_meter->setRange(0, meterSteps);
    m_meter->setTextVisible(false);
    m_meter->setFixedHeight(8);
    m_levelLabel = style::label(QString(), style::TextStyle::caption);
    m_levelLabel->setObjectName(QStringLiteral("levelText"));
    m_levelLabel->setFixedWidth(40);
    m_levelLabel->setAlignment(Qt::AlignCenter);
    levelRow->addWidget(m_meter, 1, Qt::AlignVCenter);
    levelRow->addWidget(m_levelLabel, 0, Qt::AlignVCenter);
    levelRows->addLayout(levelRow);
    page->addStretch();

    connect(m_picker, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0)
            selectDevice(m_picker->itemData(index).toString());
    });

    fillPicker();
    updateCurrentDevice();
    setAudioLevel(0);
}

AudioSettingsView::~AudioSettingsView()
{
    leaveScreen();
}

QString AudioSettingsView::deviceName(const QString &selectedDeviceID, const std::vector<AudioDevice> &devices)
{
    if (selectedDeviceID.isEmpty())
        return systemDefaultName;
    for (const AudioDevice &device : devices)
        if (device.id == selectedDeviceID)
            return device.name;
    return unknownName;
}

QString AudioSettingsView::levelText(float level)
{
    const float percent = level * 100.0f;
    return QString::number(static_cast<long long>(percent)) + QLatin1Char('%');
}

bool AudioSettingsView::isMetering() const
{
    return m_levelTimer && m_audioCapture && m_audioCapture->isOpen();
}

QString AudioSettingsView::recordingProblem() const
{
    return m_problem->text();
}

void AudioSettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_onScreen)
        comeOnScreen();
}

void AudioSettingsView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    leaveScreen();
}

void AudioSettingsView::comeOnScreen()
{
    m_onScreen = true;
    m_selectedDeviceID = m_settings.selectedDeviceID();
    loadDevices();
    updateCurrentDevice();
    startLevelMonitoring();
}

void AudioSettingsView::leaveScreen()
{
    if (!m_onScreen)
        return;
    m_onScreen = false;
    stopLevelMonitoring();
}

QCoro::Task<> AudioSettingsView::loadDevices()
{
    QPointer<AudioSettingsView> self(this);
    const quint64 listing = ++m_listing;
    ++m_looking;
    m_lookingLine->show();
    // Without a list a stored device would read "Unknown": the line waits for the list.
    if (m_devices.empty() && !m_selectedDeviceID.isEmpty())
        m_currentLine->hide();
    // The worker may outlast the pane and the platform (a quit while the server says nothing).
    auto asking = runInWorker([audio = m_audio.shared_from_this()] { return audio->inputDevices(); });
    const std::vector<AudioInputDevice> inputs = co_await asking;
    if (!self)
        co_return;
    if (--m_looking == 0) {
        m_lookingLine->hide();
        m_currentLine->show();
    }
    if (listing != m_listing)
        co_return;
    m_devices.clear();
    for (const AudioInputDevice &device : inputs)
        m_devices.push_back({device.id, device.name});
    fillPicker();
    updateCurrentDevice();
}

void AudioSettingsView::fillPicker()
{
    const QSignalBlocker quiet(m_picker);
    m_picker->clear();
    m_picker->addItem(systemDefaultName, QString());
    for (const AudioDevice &device : m_devices)
        m_picker->addItem(device.name, device.id);
    int index = m_picker->findData(m_selectedDeviceID);
    if (index < 0) {
        // A stored device that is not listed (unplugged) shows as the "Current: " line names it.
        m_picker->addItem(unknownName, m_selectedDeviceID);
        index = m_picker->count() - 1;
    }
    m_picker->setCurrentIndex(index);
}

void AudioSettingsView::selectDevice(const QString &deviceID)
{
    const bool changed = deviceID != m_selectedDeviceID;
    m_selectedDeviceID = deviceID;
    m_settings.setSelectedDeviceID(deviceID);
    updateCurrentDevice();
    // The capture records from the stored device: measure the new choice.
    if (changed && m_onScreen) {
        stopLevelMonitoring();
        startLevelMonitoring();
    }
}

void AudioSettingsView::updateCurrentDevice()
{
    m_currentDevice = deviceName(m_selectedDeviceID, m_devices);
    m_currentLine->setText(QStringLiteral("Current: ") + m_currentDevice);
}

void AudioSettingsView::startLevelMonitoring()
{
    m_loggedFailure = false;
    m_failing = false;
    m_levelTimer = new QTimer(this);
    m_levelTimer->setObjectName(QStringLiteral("levelTimer"));
    connect(m_levelTimer, &QTimer::timeout, this, &AudioSettingsView::levelTick);
    m_levelTimer->start(levelInterval);
    startCapture();
}

void AudioSettingsView::startCapture()
{
    m_audioCapture = std::make_unique<AudioCapture>(m_audio, &m_settings);
    try {
        m_audioCapture->startRecording();
    } catch (const std::exception &error) {
        logLine(QStringLiteral("Failed to start audio capture for level meter: ") + errorDescription(error));
        m_loggedFailure = true;
        captureFailed(errorMessage(error));
    }
}

void AudioSettingsView::levelTick()
{
    if (m_failing) {
        if (--m_ticksToRetry <= 0) {
            m_failing = false;
            startCapture();
        }
        return;
    }
    if (!m_audioCapture)
        return;
    setAudioLevel(m_audioCapture->currentLevel());
    const QString ended = m_audioCapture->endedEarly();
    if (!ended.isEmpty()) {
        // Once a visit: a server that stays away is tried again without a line each time.
        if (m_audioCapture->receivedSamples() > 0)
            logLine(QStringLiteral("Audio capture ended early: ") + ended + QStringLiteral(" (level meter)"));
        else if (!m_loggedFailure)
            logLine(QStringLiteral("Failed to start audio capture for level meter: ") + ended);
        m_loggedFailure = true;
        captureFailed(ended);
        return;
    }
    if (m_audioCapture->isOpen() && !m_problem->text().isEmpty()) {
        // Back (a sound server that restarted): its devices may differ.
        m_problem->setMessage(QString());
        loadDevices();
    }
}

void AudioSettingsView::captureFailed(const QString &reason)
{
    if (m_audioCapture)
        m_audioCapture->discardRecording();
    m_audioCapture.reset();
    setAudioLevel(0);
    m_problem->setMessage(reason + QStringLiteral(": nothing can be recorded"));
    m_failing = true;
    m_ticksToRetry = int(reconnectInterval / levelInterval);
}

void AudioSettingsView::stopLevelMonitoring()
{
    delete m_levelTimer;
    m_levelTimer = nullptr;
    m_failing = false;
    // The samples are not wanted: nothing waits for the server.
    if (m_audioCapture)
        m_audioCapture->discardRecording();
    m_audioCapture.reset();
}

void AudioSettingsView::setAudioLevel(float level)
{
    m_audioLevel = level;
    m_meter->setValue(int(double(level) * meterSteps));
    m_levelLabel->setText(levelText(level));
}

} // namespace quillmere
