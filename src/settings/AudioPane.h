#pragma once
// The settings window's "Audio" page: the stored input device, its name, and a live input
// level from a capture of the pane's own while the pane is on screen. When nothing can be
// recorded (no sound server, no input device) a red line under the device says so.
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QProgressBar;
class QTimer;

namespace quillmere {

class ErrorCaption;

class AudioCapture;
class AudioSystem;
struct Platform;
class SettingsFeature;

struct AudioDevice {
    QString id;
    QString name;
};

class AudioSettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds levelInterval{100};
    static inline const QString systemDefaultName = QStringLiteral("System Default");
    static inline const QString unknownName = QStringLiteral("Unknown");

    // platform must outlive the pane.
    AudioSettingsView(SettingsFeature &settings, const Platform &platform, QWidget *parent = nullptr);
    ~AudioSettingsView() override;

    // The name on the "Current: " line for a selection among the listed devices.
    static QString deviceName(const QString &selectedDeviceID, const std::vector<AudioDevice> &devices);
    // A level of 0 to 1 as a whole percentage, truncated: "50%", "99%", "100%".
    static QString levelText(float level);

    const std::vector<AudioDevice> &devices() const { return m_devices; }
    QString currentDevice() const { return m_currentDevice; }
    QString selectedDeviceID() const { return m_selectedDeviceID; }
    float audioLevel() const { return m_audioLevel; }
    // Metering: the capture started and the level timer runs.
    bool isMetering() const;
    // Why nothing can be recorded, as the red line says it; empty when recording can work.
    QString recordingProblem() const;

    // The picker's change: stores the identifier and names it.
    void selectDevice(const QString &deviceID);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void comeOnScreen();
    void leaveScreen();
    void loadDevices();
    void fillPicker();
    void updateCurrentDevice();
    void startLevelMonitoring();
    void stopLevelMonitoring();
    void setAudioLevel(float level);

    SettingsFeature &m_settings;
    const AudioSystem &m_audio;
    bool m_onScreen = false;

    std::vector<AudioDevice> m_devices;
    QString m_currentDevice = systemDefaultName;
    float m_audioLevel = 0;
    QTimer *m_levelTimer = nullptr;
    std::unique_ptr<AudioCapture> m_audioCapture;
    QString m_selectedDeviceID;

    QComboBox *m_picker = nullptr;
    QLabel *m_currentLine = nullptr;
    ErrorCaption *m_problem = nullptr;
    QProgressBar *m_meter = nullptr;
    QLabel *m_levelLabel = nullptr;
};

} // namespace quillmere
