#pragma once
// The settings window's "Diagnostics" page: a test recording with a capture of the pane's
// own, run through the same speech and correction services as a dictation (nothing is
// pasted), with the clip's figures, its waveform and its playback.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <vector>

class QGroupBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;

namespace quillmere {

class AudioCapture;
class AudioWaveformView;
class DictationServices;
class ModelsFeature;
struct ProcessedDictation;
struct Platform;
class PlaybackRun;
class SettingsFeature;

class DiagnosticsView : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds recordingTick{100};
    static constexpr std::chrono::milliseconds playbackPoll{200};
    static constexpr std::chrono::milliseconds defaultPlaybackTimeout{300000};
    static constexpr double initialSampleRate = 48000;

    // settings, models and platform must outlive the pane.
    DiagnosticsView(SettingsFeature &settings, ModelsFeature &models, const Platform &platform,
                    QWidget *parent = nullptr);
    // Leaving the pane ends what it started: the test recording (its clip is dropped), the
    // timers and the playback. A run under way may finish but shows nothing.
    ~DiagnosticsView() override;

    // "1020 B", "1.0 KB", "1.00 MB" (powers of two).
    static QString formatBytes(qint64 bytes);

    void toggleRecording();
    void startRecording();
    void stopRecording();
    void clearAll();
    void playRecording();
    void stopPlayback();

    bool isRecording() const { return m_isRecording; }
    // A stopped test recording is being handed over (off the main thread: a sound server
    // that does not answer holds a worker); the clip shows when it is done.
    bool isFinishing() const { return m_finishing > 0; }
    double recordingDuration() const { return m_recordingDuration; }
    qint64 sampleCount() const { return m_sampleCount; }
    // Samples the test recording has received so far; 0 when none runs.
    size_t recordingSamples() const;
    // The test recording's input is open: what it hears from now on is kept.
    bool isInputOpen() const;
    const QString &rawTranscription() const { return m_rawTranscription; }
    const QString &correctedTranscription() const { return m_correctedTranscription; }
    const std::vector<float> &audioData() const { return m_audioData; }
    double audioSampleRate() const { return m_audioSampleRate; }
    bool isPlaying() const { return m_isPlaying; }
    const QString &errorMessage() const { return m_errorMessage; }
    // The file the current playback plays (empty when none).
    QString playbackFile() const;
    // The step of the newest run under way: its box shows a spinner.
    enum class Busy { no, transcribing, correcting };
    Busy busy() const { return m_busy; }
    // Runs started so far; the newest one is the only one whose results show.
    quint64 newestRun() const { return m_newestRun; }

    // How long a playback may run before it is stopped (tests shorten it).
    void setPlaybackTimeout(std::chrono::milliseconds timeout) { m_playbackTimeout = timeout; }

signals:
    // A pipeline run ended (with results, an error, or stale: nothing written).
    void runEnded(quint64 run);

private:
    // Takes the stopped recording's clip and starts its run, unless a newer recording began.
    QCoro::Task<> finishTestRecording(std::unique_ptr<AudioCapture> capture, quint64 recording);
    // The dictation's own processing of the clip; only the newest run shows its outcome.
    QCoro::Task<> runPipeline(std::vector<float> samples, double sampleRate, quint64 run);
    void showOutcome(const ProcessedDictation &outcome);
    PlaybackRun *launchPlayer(const std::vector<float> &samples, quint32 sampleRate);
    void watchPlayback();
    bool showsRun(quint64 run) const { return run == m_newestRun; }
    void setError(const QString &message);
    void refresh();

    SettingsFeature &m_settings;
    std::unique_ptr<DictationServices> m_services;
    const Platform &m_platform;

    bool m_isRecording = false;
    double m_recordingDuration = 0;
    qint64 m_sampleCount = 0;
    QString m_rawTranscription;
    QString m_correctedTranscription;
    std::vector<float> m_audioData;
    double m_audioSampleRate = initialSampleRate;
    QTimer *m_recordingTimer = nullptr;
    bool m_isPlaying = false;
    QString m_errorMessage;
    QPointer<PlaybackRun> m_playback;
    std::unique_ptr<AudioCapture> m_audioCapture;
    quint64 m_newestRun = 0;
    quint64 m_recordingNumber = 0;  // of the latest test recording started
    int m_finishing = 0;
    Busy m_busy = Busy::no;
    std::chrono::milliseconds m_playbackTimeout = defaultPlaybackTimeout;
    QTimer *m_playbackWatch = nullptr;
    // What the two buttons show now (-1: not drawn yet).
    int m_shownRecording = -1;
    int m_shownPlaying = -1;
    // Play had the focus when it was disabled: it takes it back when enabled again.
    bool m_playWaitsForFocus = false;

    QPushButton *m_recordButton = nullptr;
    QLabel *m_durationLabel = nullptr;
    QLabel *m_samplesLabel = nullptr;
    QLabel *m_rateLabel = nullptr;
    QLabel *m_clipDurationLabel = nullptr;
    QLabel *m_sizeLabel = nullptr;
    AudioWaveformView *m_waveform = nullptr;
    QPushButton *m_playButton = nullptr;
    QLabel *m_rawText = nullptr;
    QLabel *m_correctedText = nullptr;
    QGroupBox *m_errorBox = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_transcribingRow = nullptr;
    QWidget *m_correctingRow = nullptr;
    QLabel *m_errorText = nullptr;
};

} // namespace quillmere
