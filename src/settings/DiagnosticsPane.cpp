#include "settings/DiagnosticsPane.h"

#include "configuration/SettingsFeature.h"
#include "dictation/AudioCapture.h"
#include "dictation/DictationProcessing.h"
#include "dictation/DictationServices.h"
#include "platform/AppError.h"
#include "platform/AudioInput.h"
#include "platform/AudioPlayer.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "providers/WAVEncoder.h"
#include "settings/DiagnosticsPlayback.h"
#include "settings/PlaybackFile.h"
#include "ui/BusyIndicator.h"
#include "ui/FlowLayout.h"
#include "ui/FocusRing.h"
#include "ui/Style.h"
#include "ui/WaveformView.h"

#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <optional>

namespace quillmere {

namespace {

QString format(const char *pattern, auto value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return QString::fromLatin1(text);
}

QGroupBox *section(const QString &title, QVBoxLayout *&column, int spacing)
{
    auto *box = new QGroupBox(title);
    column = new QVBoxLayout(box);
    column->setSpacing(spacing);
    return box;
}

// The prominent record button: white title and symbol on red while recording, else blue.
void styleRecordButton(QPushButton *button, bool recording)
{
    const QColor tint = style::color(recording ? style::Color::red : style::Color::blue);
    button->setText(recording ? QStringLiteral("Stop Recording") : QStringLiteral("Start Recording"));
    button->setIcon(style::symbolIcon(recording ? QStringLiteral("stop.circle.fill") : QStringLiteral("record.circle"),
                                      QColor(Qt::white)));
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                                         " padding: 5px 12px; } QPushButton:pressed { background: %2; }")
                              .arg(tint.name(), tint.darker(125).name()));
}

// A result text in the body font, or its placeholder in the caption font and secondary colour.
void showText(QLabel *label, const QString &text, const QString &placeholder)
{
    const bool empty = text.isEmpty();
    label->setText(empty ? placeholder : text);
    label->setFont(style::font(empty ? style::TextStyle::caption : style::TextStyle::body));
    if (empty)
        style::setTextColor(label, style::Color::secondary);
    else
        label->setPalette(QPalette());
    label->setTextInteractionFlags(empty ? Qt::NoTextInteraction : Qt::TextSelectableByMouse);
}

// A small spinner and its caption, shown while a step of the run works.
QWidget *busyRow(const QString &name, const QString &text)
{
    auto *row = new QWidget;
    row->setObjectName(name);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(new BusyIndicator(14));
    layout->addWidget(style::label(text, style::TextStyle::caption, style::Color::secondary));
    layout->addStretch(1);
    row->hide();
    return row;
}

} // namespace

DiagnosticsView::DiagnosticsView(SettingsFeature &settings, ModelsFeature &models, const Platform &platform,
                                 QWidget *parent)
    : QWidget(parent), m_settings(settings), m_services(makeDictationServices(models, settings)), m_platform(platform)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = m_scroll = new QScrollArea;
    scroll->setFocusPolicy(Qt::NoFocus); // a holder: no Tab stop of its own, its controls take the focus
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Sideways too, where a large font makes the buttons' row wider than the window.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outer->addWidget(scroll);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("diagnosticsContent"));
    // Where the focus waits while Play is off: it answers no key, so a second press does nothing.
    style::setDrawsOwnFocusRing(content);
    scroll->setWidget(content);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(style::defaultMargin, style::defaultMargin, style::defaultMargin, style::defaultMargin);
    column->setSpacing(20);

    QVBoxLayout *recording = nullptr;
    column->addWidget(section(QStringLiteral("1. Audio Recording"), recording, 12));
    auto *buttonRow = new QHBoxLayout;
    m_recordButton = new QPushButton;
    m_recordButton->setObjectName(QStringLiteral("recordButton"));
    connect(m_recordButton, &QPushButton::clicked, this, &DiagnosticsView::toggleRecording);
    m_durationLabel = style::label(QString(), style::TextStyle::caption, style::Color::secondary);
    m_durationLabel->setObjectName(QStringLiteral("recordingDuration"));
    buttonRow->addWidget(m_recordButton);
    buttonRow->addWidget(m_durationLabel);
    buttonRow->addStretch();
    recording->addLayout(buttonRow);

    // The figures wrap onto a second line where the pane is narrower than they are.
    auto *figures = new FlowLayout(12, 4);
    m_samplesLabel = style::label(QString(), style::TextStyle::caption, style::Color::secondary);
    m_rateLabel = style::label(QString(), style::TextStyle::caption, style::Color::secondary);
    m_clipDurationLabel = style::label(QString(), style::TextStyle::caption, style::Color::secondary);
    m_sizeLabel = style::label(QString(), style::TextStyle::caption, style::Color::secondary);
    m_samplesLabel->setObjectName(QStringLiteral("samples"));
    m_rateLabel->setObjectName(QStringLiteral("rate"));
    m_clipDurationLabel->setObjectName(QStringLiteral("duration"));
    m_sizeLabel->setObjectName(QStringLiteral("size"));
    for (QLabel *label : {m_samplesLabel, m_rateLabel, m_clipDurationLabel, m_sizeLabel})
        figures->addWidget(label);
    recording->addLayout(figures);

    m_waveform = new AudioWaveformView;
    m_waveform->setObjectName(QStringLiteral("waveform"));
    recording->addWidget(m_waveform);

    m_playButton = new QPushButton;
    m_playButton->setObjectName(QStringLiteral("playButton"));
    connect(m_playButton, &QPushButton::clicked, this, &DiagnosticsView::playRecording);
    recording->addWidget(m_playButton, 0, Qt::AlignLeft);

    QVBoxLayout *raw = nullptr;
    column->addWidget(section(QStringLiteral("2. ASR Transcription (Raw)"), raw, 8));
    m_rawText = style::label(QString());
    m_rawText->setObjectName(QStringLiteral("rawTranscription"));
    raw->addWidget(m_rawText);
    m_transcribingRow = busyRow(QStringLiteral("transcribing"), QStringLiteral("Transcribing..."));
    raw->addWidget(m_transcribingRow);

    QVBoxLayout *corrected = nullptr;
    column->addWidget(section(QStringLiteral("3. LLM Correction"), corrected, 8));
    m_correctedText = style::label(QString());
    m_correctedText->setObjectName(QStringLiteral("correctedTranscription"));
    corrected->addWidget(m_correctedText);
    m_correctingRow = busyRow(QStringLiteral("correcting"), QStringLiteral("Correcting..."));
    corrected->addWidget(m_correctingRow);

    QVBoxLayout *errors = nullptr;
    m_errorBox = section(QStringLiteral("Errors"), errors, 8);
    m_errorBox->setObjectName(QStringLiteral("errorsBox"));
    m_errorText = style::label(QString(), style::TextStyle::body, style::Color::red);
    m_errorText->setObjectName(QStringLiteral("errorMessage"));
    errors->addWidget(m_errorText);
    column->addWidget(m_errorBox);

    for (QLabel *text : {m_rawText, m_correctedText, m_errorText})
        text->setWordWrap(true);
    m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *clearRow = new QHBoxLayout;
    auto *clearButton = new QPushButton(QStringLiteral("Clear All"));
    clearButton->setObjectName(QStringLiteral("clearAllButton"));
    connect(clearButton, &QPushButton::clicked, this, &DiagnosticsView::clearAll);
    clearRow->addStretch();
    clearRow->addWidget(clearButton);
    column->addLayout(clearRow);
    column->addStretch();

    refresh();
}

DiagnosticsView::~DiagnosticsView()
{
    // Results of a run still under way have nowhere to go.
    ++m_newestRun;
    delete m_recordingTimer;
    m_recordingTimer = nullptr;
    // The clip has nowhere to go: nothing waits for the sound server.
    if (m_audioCapture)
        m_audioCapture->discardRecording();
    m_audioCapture.reset();
    stopPlayback();
}

QString DiagnosticsView::formatBytes(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576)
        return format("%.1f KB", double(bytes) / 1024.0);
    return format("%.2f MB", double(bytes) / 1048576.0);
}

size_t DiagnosticsView::recordingSamples() const
{
    return m_isRecording && m_audioCapture ? m_audioCapture->receivedSamples() : 0;
}

bool DiagnosticsView::isInputOpen() const
{
    return m_isRecording && m_audioCapture && m_audioCapture->isOpen();
}

QString DiagnosticsView::playbackFile() const
{
    return m_playback ? m_playback->file() : QString();
}

void DiagnosticsView::toggleRecording()
{
    if (m_isRecording)
        stopRecording();
    else
        startRecording();
}

void DiagnosticsView::startRecording()
{
    clearAll();
    ++m_recordingNumber;
    m_audioCapture = std::make_unique<AudioCapture>(*m_platform.audio, &m_settings);
    try {
        m_audioCapture->startRecording();
    } catch (const std::exception &error) {
        setError(QStringLiteral("Failed to start recording: ") + quillmere::errorMessage(error));
        return;
    }
    m_isRecording = true;
    m_recordingDuration = 0;
    m_recordingTimer = new QTimer(this);
    connect(m_recordingTimer, &QTimer::timeout, this, [this] {
        m_recordingDuration += 0.1;
        // An input that could not open (no sound server, or one that does not answer) ends
        // the test recording with its reason; one that went away later (the sound server
        // stopped) ends it as the stop button does, with what it heard.
        const QString ended = m_audioCapture ? m_audioCapture->endedEarly() : QString();
        if (!ended.isEmpty() && !m_audioCapture->hasBeenOpen()) {
            m_isRecording = false;
            m_recordingTimer->deleteLater();
            m_recordingTimer = nullptr;
            m_audioCapture->discardRecording();
            setError(QStringLiteral("Failed to start recording: ") + ended);
        } else if (!ended.isEmpty()) {
            m_recordingTimer->deleteLater();
            m_recordingTimer = nullptr;
            stopRecording();
            return;
        }
        refresh();
    });
    m_recordingTimer->start(recordingTick);
    refresh();
}

void DiagnosticsView::stopRecording()
{
    m_isRecording = false;
    delete m_recordingTimer;
    m_recordingTimer = nullptr;
    if (!m_audioCapture) {
        setError(QStringLiteral("No audio capture available"));
        return;
    }
    // From the stop on the clip is on its way to the speech service: handed over, the
    // service built (a key read, a model loaded), then transcribed.
    m_busy = Busy::transcribing;
    finishTestRecording(std::move(m_audioCapture), m_recordingNumber);
    refresh();
}

QCoro::Task<> DiagnosticsView::finishTestRecording(std::unique_ptr<AudioCapture> capture, quint64 recording)
{
    QPointer<DiagnosticsView> self(this);
    ++m_finishing;
    auto finishing = capture->finishRecording();
    CapturedAudio audio = co_await finishing;
    if (!self)
        co_return;
    --m_finishing;
    if (recording != m_recordingNumber || m_isRecording)
        co_return;  // a newer test recording began meanwhile
    m_audioData = std::move(audio.samples);
    m_sampleCount = qint64(m_audioData.size());
    m_audioSampleRate = audio.sampleRate;
    m_waveform->setSamples(m_audioData);
    // Where the sound server went away, that is the reason, not the silence.
    if (m_audioData.empty()) {
        m_busy = Busy::no;
        setError(audio.interruption.isEmpty() ? QStringLiteral("No audio captured")
                                              : QStringLiteral("No audio captured: ") + audio.interruption);
        co_return;
    }
    if (!audio.interruption.isEmpty())
        setError(QStringLiteral("Recording ended early: ") + audio.interruption);
    refresh();
    const quint64 run = ++m_newestRun;
    std::vector<float> samples = m_audioData;
    const double rate = m_audioSampleRate;
    QTimer::singleShot(0, this, [this, samples = std::move(samples), rate, run]() mutable {
        runPipeline(std::move(samples), rate, run);
    });
}

QCoro::Task<> DiagnosticsView::runPipeline(std::vector<float> samples, double sampleRate, quint64 run)
{
    QPointer<DiagnosticsView> self(this);
    ProcessingHooks hooks;
    hooks.wanted = [self, run] { return self && self->showsRun(run); };
    hooks.transcribing = [this] {
        m_busy = Busy::transcribing;
        refresh();
    };
    hooks.transcribed = [this](const QString &rawText) {
        // The correction service is chosen next (a key read, a model loaded): it is under way.
        m_busy = m_services->correctionEnabled() ? Busy::correcting : Busy::no;
        m_rawTranscription = rawText;
        refresh();
    };
    hooks.correcting = [this] {
        m_busy = Busy::correcting;
        refresh();
    };
    std::optional<ProcessedDictation> outcome;
    if (showsRun(run)) {
        auto processing = processDictation(std::move(samples), sampleRate, *m_services, std::move(hooks));
        outcome = co_await processing;
    }
    if (!self)
        co_return;
    if (outcome && showsRun(run))
        showOutcome(*outcome);
    emit runEnded(run);
}

void DiagnosticsView::showOutcome(const ProcessedDictation &outcome)
{
    m_busy = Busy::no;
    using Failure = ProcessedDictation::Failure;
    switch (outcome.failure) {
    case Failure::noAudio: setError(QStringLiteral("No audio captured")); return;
    case Failure::speechService: setError(QStringLiteral("ASR not configured: ") + outcome.failureMessage); return;
    case Failure::transcription: setError(QStringLiteral("Transcription failed: ") + outcome.failureMessage); return;
    case Failure::none: break;
    }
    // What a dictation would paste, and why.
    using Correction = ProcessedDictation::Correction;
    switch (outcome.correction) {
    case Correction::off: break;
    case Correction::unavailable: m_correctedTranscription = QStringLiteral("LLM not configured"); break;
    case Correction::failed:
        m_correctedTranscription = QStringLiteral("Correction failed: ") + outcome.correctionMessage;
        break;
    case Correction::discarded:
        m_correctedTranscription = QStringLiteral("Correction discarded: ") + outcome.discardReason
                                   + QStringLiteral("\n\n") + outcome.rawText;
        break;
    case Correction::applied: m_correctedTranscription = outcome.correctedText.value_or(QString()); break;
    }
    refresh();
}

void DiagnosticsView::clearAll()
{
    stopPlayback();
    // A run of the clip being cleared shows nothing any more.
    ++m_newestRun;
    m_busy = Busy::no;
    m_rawTranscription.clear();
    m_correctedTranscription.clear();
    m_audioData.clear();
    m_sampleCount = 0;
    m_waveform->setSamples({});
    m_audioSampleRate = initialSampleRate;
    m_errorMessage.clear();
    m_recordingDuration = 0;
    refresh();
}

void DiagnosticsView::playRecording()
{
    if (m_audioData.empty() || m_isPlaying)
        return;
    m_isPlaying = true;
    refresh();
    m_playback = launchPlayer(m_audioData, quint32(m_audioSampleRate));
    watchPlayback();
}

PlaybackRun *DiagnosticsView::launchPlayer(const std::vector<float> &samples, quint32 sampleRate)
{
    const QString path = newPlaybackFilePath();
    QString failure;
    bool written = false;
    try {
        written = writePrivateFile(path, WAVEncoder::encode(samples, sampleRate), &failure);
    } catch (const std::exception &error) {
        failure = errorDescription(error);
    }
    std::unique_ptr<AudioPlayer> player = written && m_platform.makeAudioPlayer ? m_platform.makeAudioPlayer() : nullptr;
    if (written && !player)
        failure = QStringLiteral("No audio player is available");
    if (player && player->play(path, &failure))
        return new PlaybackRun(std::move(player), path, m_playbackTimeout, this);
    logLine(QStringLiteral("Failed to play audio: ") + failure);
    QFile::remove(path);
    return nullptr;
}

void DiagnosticsView::watchPlayback()
{
    if (!m_playbackWatch) {
        m_playbackWatch = new QTimer(this);
        connect(m_playbackWatch, &QTimer::timeout, this, [this] {
            if (!m_isPlaying) {
                m_playbackWatch->stop();
                return;
            }
            if (m_playback && m_playback->isPlaying())
                return;
            m_isPlaying = false;
            m_playback = nullptr;
            m_playbackWatch->stop();
            refresh();
        });
    }
    m_playbackWatch->start(playbackPoll);
}

void DiagnosticsView::stopPlayback()
{
    if (m_playback)
        m_playback->stop();
    m_playback = nullptr;
    m_isPlaying = false;
    if (m_playbackWatch)
        m_playbackWatch->stop();
    refresh();
}

void DiagnosticsView::setError(const QString &message)
{
    m_errorMessage = message;
    refresh();
    if (message.isEmpty())
        return;
    // A new error comes into view, once the box has its place.
    QTimer::singleShot(0, this, [this] {
        if (!m_errorMessage.isEmpty())
            m_scroll->ensureWidgetVisible(m_errorBox);
    });
}

void DiagnosticsView::refresh()
{
    if (!m_recordButton)
        return;
    if (m_shownRecording != int(m_isRecording)) {
        m_shownRecording = int(m_isRecording);
        styleRecordButton(m_recordButton, m_isRecording);
    }
    m_durationLabel->setVisible(m_isRecording);
    m_durationLabel->setText(format("%.1fs", m_recordingDuration));

    m_samplesLabel->setText(QStringLiteral("Samples: ") + QString::number(m_sampleCount));
    // The rate is the clip's: none before there is one.
    m_rateLabel->setText(QStringLiteral("Rate: ")
                         + (m_sampleCount > 0 ? QString::number(qint64(m_audioSampleRate)) + QStringLiteral(" Hz")
                                              : QStringLiteral("\u2014")));
    const double seconds = m_sampleCount > 0 ? double(m_sampleCount) / m_audioSampleRate : 0.0;
    m_clipDurationLabel->setText(QStringLiteral("Duration: ") + format("%.2fs", seconds));
    m_sizeLabel->setText(QStringLiteral("Size: ") + formatBytes(m_sampleCount * 4));

    if (m_shownPlaying != int(m_isPlaying)) {
        m_shownPlaying = int(m_isPlaying);
        m_playButton->setText(m_isPlaying ? QStringLiteral("Playing...") : QStringLiteral("Play Recording"));
        m_playButton->setIcon(style::symbolIcon(m_isPlaying ? QStringLiteral("speaker.wave.3.fill")
                                                            : QStringLiteral("play.circle"),
                                                palette().color(QPalette::ButtonText)));
    }
    const bool playable = !m_isPlaying && !m_audioData.empty();
    QWidget *waiting = m_scroll->widget();
    if (!playable && m_playButton->hasFocus()) {
        // Disabled, Play would hand the focus on to the next control (Clear All).
        waiting->setFocus(Qt::OtherFocusReason);
        m_playWaitsForFocus = true;
    }
    m_playButton->setEnabled(playable);
    if (playable && m_playWaitsForFocus) {
        m_playWaitsForFocus = false;
        if (waiting->hasFocus())
            m_playButton->setFocus(Qt::OtherFocusReason);
    }

    showText(m_rawText, m_rawTranscription, QStringLiteral("No transcription yet"));
    showText(m_correctedText, m_correctedTranscription, QStringLiteral("No correction yet"));
    // While a step works its box says so, in place of the placeholder.
    const bool transcribing = m_busy == Busy::transcribing;
    const bool correcting = m_busy == Busy::correcting;
    m_transcribingRow->setVisible(transcribing);
    m_rawText->setVisible(!transcribing || !m_rawTranscription.isEmpty());
    m_correctingRow->setVisible(correcting);
    m_correctedText->setVisible(!correcting || !m_correctedTranscription.isEmpty());
    m_errorText->setText(m_errorMessage);
    m_errorBox->setVisible(!m_errorMessage.isEmpty());
}

} // namespace quillmere
