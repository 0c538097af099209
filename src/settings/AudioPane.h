#pragma once
// The settings window's "Audio" page: the stored input device, its name, and a live input
// level from a capture of the pane's own while the pane is on screen. When nothing can be
// recorded (no sound server, no input device) a red line under the device says so, and the
// meter tries again every reconnectInterval, so that it follows a sound server that
// restarts. The device list is asked off the main thread ("Looking for devices..." until it
// comes): a sound server that does not answer holds nothing on screen.
#include <QString>
#include <QWidget>
#include <QCoro/QCoroTask>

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
    static constexpr std::chrono::milliseconds reconnectInterval{1000};
    static inline const QString lookingText = QStringLiteral("Looking for devices...");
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
    // Metering: the capture is open and the level timer runs.
    bool isMetering() const;
    // The device list is being asked for.
    bool isLookingForDevices() const { return m_looking > 0; }
    // The capture could not open or went away; the meter tries again shortly.
    bool isWaitingForInput() const { return m_failing; }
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
    QCoro::Task<> loadDevices();
    void fillPicker();
    void updateCurrentDevice();
    void startLevelMonitoring();
    void stopLevelMonitoring();
    // Each level tick: the level, and what became of the capture (open, or ended).
    void levelTick();
    void startCapture();
    void captureFailed(const QString &reason);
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
    int m_looking = 0;          // device lists asked for and not yet answered
    quint64 m_listing = 0;      // the latest list asked for; older answers are dropped
    bool m_loggedFailure = false;  // this visit's failure was logged
    bool m_failing = false;     // the capture could not open or went away; trying again
    int m_ticksToRetry = 0;

    QComboBox *m_picker = nullptr;
    QLabel *m_currentLine = nullptr;
    QLabel *m_lookingLine = nullptr;
    ErrorCaption *m_problem = nullptr;
    QProgressBar *m_meter = nullptr;
    QLabel *m_levelLabel = nullptr;
};

} // namespace quillmere
