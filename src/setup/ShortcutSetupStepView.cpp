/*
 * Builds the wizard page where the user picks a dictation key and tries it in a text box, plus the
 * two small widgets that picture the dictation's progress. The page keeps its own copy of the key
 * code and label, filled from the settings when it is built and replaced when the recorder reports
 * another key. A new key goes to the settings first and then triggers a fresh requirement check.
 * Dictation itself is only observed here: each phase change repaints the page from the
 * coordinator's state, while level changes take a shorter path to the bar alone.
 */
#include "setup/ShortcutSetupStepView.h"

#include "configuration/SettingsFeature.h"
#include "dictation/RecordingCoordinator.h"
#include "dictation/RecordingState.h"
#include "platform/HotkeyLabel.h"
#include "setup/ProviderStepParts.h"
#include "setup/SetupState.h"
#include "setup/StepParts.h"
#include "ui/BusyIndicator.h"
#include "ui/ErrorCaption.h"
#include "ui/FocusRing.h"
#include "ui/HotkeyRecorder.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace quillmere {

using namespace setup_parts;
using style::Color;
using style::TextStyle;

AudioLevelIndicator::AudioLevelIndicator(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void AudioLevelIndicator::setLevel(float level)
{
    m_level = level;
    // Only schedules a paint, so several levels arriving before the next one cost a single repaint
    // with the latest value.
    update();
}

void AudioLevelIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Half the height gives fully round ends: 8 high means a radius of 4. The green bar is drawn
    // over the track from the left edge, so a level of 0.25 on a 200 wide widget fills 50, and a
    // level of 1 covers the whole track.
    const qreal radius = height() / 2.0;
    QColor track = style::color(Color::gray);
    track.setAlphaF(0.3);
    painter.setBrush(track);
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
    painter.setBrush(style::color(Color::green));
    painter.drawRoundedRect(QRectF(0, 0, m_level * width(), height()), radius, radius);
}

PhaseIndicator::PhaseIndicator(QWidget *parent) : QWidget(parent)
{
    // The size is fixed so that the status text beside it does not shift as the dot and the
    // spinner come and go. The 18 by 18 box holds the 16 wide spinner and just fits the recording
    // ring.
    setFixedSize(sizeHint());
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_spinner = new BusyIndicator(16);
    layout->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_spinner->hide();
}

bool PhaseIndicator::showsSpinner() const
{
    // Asks for the spinner's own hidden flag rather than isVisible(), which would be false
    // whenever the page or its window is not on screen, even during transcription.
    return !m_spinner->isHidden();
}

// The two pictures exclude each other: the dot is painted by this widget, the spinner is a child
// that is shown or hidden. In phases other than recording and transcribing both are off and the
// box stays empty.
void PhaseIndicator::setPhase(const RecordingPhase &phase)
{
    m_recording = phase.kind() == RecordingPhase::Kind::recording;
    m_spinner->setVisible(phase.kind() == RecordingPhase::Kind::transcribing);
    update();
}

void PhaseIndicator::paintEvent(QPaintEvent *)
{
    if (!m_recording)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const QColor red = style::color(Color::red);
    painter.setPen(Qt::NoPen);
    painter.setBrush(red);
    painter.drawEllipse(centre, 6, 6);
    QColor ring = red;
    ring.setAlphaF(0.5);
    painter.setPen(QPen(ring, 2));
    painter.setBrush(Qt::NoBrush);
    // With a pen 2 wide on a radius of 8 the ring covers 7 to 9 from the centre. That leaves a gap
    // of 1 around the dot of radius 6 and ends exactly at the edge of the 18 wide box; a wider pen
    // or radius would be cut off.
    painter.drawEllipse(centre, 8, 8); // the 12-point outline scaled by 1.5 (stroke centred)
}

ShortcutSetupStepView::ShortcutSetupStepView(SetupState &state, SettingsFeature &settings,
                                             RecordingCoordinator &recordingCoordinator, QWidget *parent)
    : QWidget(parent), m_state(state), m_settings(settings), m_recordingCoordinator(recordingCoordinator)
{
    QVBoxLayout *column = stepColumn(this, tallStepSpacing, tallStepMargin);
    column->addWidget(symbolImage(QStringLiteral("keyboard"), tallStepSymbol, Color::blue), 0, Qt::AlignHCenter);
    column->addWidget(stepTitle(QStringLiteral("Set Your Shortcut")));
    column->addWidget(centredText(QStringLiteral("Choose a modifier key to activate dictation.\n"
                                                 "Press and hold to record, release to transcribe."),
                                  TextStyle::body, Color::secondary));
    column->addStretch(1);

    auto *keys = new QVBoxLayout;
    keys->setSpacing(8);
    m_recorder = new HotkeyRecorderView;
    m_recorder->setObjectName(QStringLiteral("hotkeyRecorder"));
    m_recorder->setAccessibleName(QStringLiteral("Shortcut"));
    m_recorder->setFixedSize(200, 40);
    keys->addWidget(m_recorder, 0, Qt::AlignHCenter);
    m_current = style::label(QString(), TextStyle::headline);
    m_current->setObjectName(QStringLiteral("current"));
    keys->addWidget(m_current, 0, Qt::AlignHCenter);
    keys->addWidget(style::label(QStringLiteral("Supported keys: Control, Alt, Shift, Super"), TextStyle::caption,
                                 Color::secondary),
                    0, Qt::AlignHCenter);
    column->addLayout(keys);
    column->addWidget(style::divider());

    auto *tryOut = new QVBoxLayout;
    tryOut->setSpacing(8);
    tryOut->addWidget(style::label(QStringLiteral("Try It Out"), TextStyle::headline), 0, Qt::AlignHCenter);
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    m_phase = new PhaseIndicator;
    m_phase->setObjectName(QStringLiteral("phaseIndicator"));
    m_status = style::label(QString(), TextStyle::subheadline);
    m_status->setObjectName(QStringLiteral("status"));
    statusRow->addStretch(1);
    statusRow->addWidget(m_phase);
    statusRow->addWidget(m_status);
    statusRow->addStretch(1);
    tryOut->addLayout(statusRow);
    // A failed dictation's message as the captions show one: whole, wrapped.
    m_statusError = new ErrorCaption(QStringLiteral("statusError"));
    m_statusError->setFont(style::font(TextStyle::subheadline));
    m_statusError->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_statusError->setFixedWidth(350);
    tryOut->addWidget(m_statusError, 0, Qt::AlignHCenter);
    m_levelRow = new QWidget;
    auto *levelLayout = new QHBoxLayout(m_levelRow);
    levelLayout->setContentsMargins(40, 0, 40, 0);
    m_level = new AudioLevelIndicator;
    m_level->setObjectName(QStringLiteral("audioLevel"));
    levelLayout->addWidget(m_level);
    // The meter's row keeps its room while hidden: the page must not jump as recording starts.
    QSizePolicy levelPolicy = m_levelRow->sizePolicy();
    levelPolicy.setRetainSizeWhenHidden(true);
    m_levelRow->setSizePolicy(levelPolicy);
    tryOut->addWidget(m_levelRow);
    auto *box = new QGroupBox;
    box->setMaximumWidth(350);
    box->setMinimumWidth(350);
    auto *boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(6, 6, 6, 6);
    m_editor = new QPlainTextEdit;
    m_editor->setObjectName(QStringLiteral("tryItOut"));
    m_editor->setAccessibleName(QStringLiteral("Try It Out"));
    m_editor->setFont(style::font(TextStyle::body));
    m_editor->setFixedHeight(80);
    // Tab moves on to the next control instead of typing a tab character, so keyboard users can
    // leave the editor.
    m_editor->setTabChangesFocus(true);
    style::setFirstFocus(this, m_editor); // where a try's text lands
    boxLayout->addWidget(m_editor);
    tryOut->addWidget(box, 0, Qt::AlignHCenter);
    tryOut->addWidget(style::label(QStringLiteral("The transcribed text will appear above."), TextStyle::caption,
                                   Color::secondary),
                      0, Qt::AlignHCenter);
    column->addLayout(tryOut);
    column->addStretch(1);

    // The label is taken over even when the code is unchanged, but the settings write and
    // requirement check run only for a different key. The redraw comes last because the
    // current-key line and the status text both use the new label.
    connect(m_recorder, &HotkeyRecorderView::keyRecorded, this, [this](qint64 code, const QString &label) {
        m_displayText = label;
        m_isRecording = false;
        if (code != m_hotkeyCode) {
            m_hotkeyCode = code;
            hotkeyChanged(code);
        }
        redraw();
    });
    // This flag follows the key recorder capturing a shortcut, not a dictation in progress; the
    // latter is read from the coordinator's phase.
    connect(m_recorder, &HotkeyRecorderView::recordingChanged, this, [this](bool recording) { m_isRecording = recording; });
    RecordingState &recording = m_recordingCoordinator.state();
    connect(&recording, &RecordingState::phaseChanged, this, &ShortcutSetupStepView::redraw);
    // Level changes go straight to the bar and skip redraw(), which would also reset the texts,
    // colours and visibility for each one.
    connect(&recording, &RecordingState::audioLevelChanged, this,
            [this] { m_level->setLevel(m_recordingCoordinator.state().audioLevel()); });
    // Must stay after the widgets are created, since it ends in redraw(), which writes to the
    // labels, indicator, caption and level row without null checks.
    prepareStep();
}

// Depends on its arguments alone, so a label of "Alt" in the ready phase gives "Press Alt to start
// dictating". An error phase that carries no error object gives an empty string, which redraw()
// then treats as no error to show.
QString ShortcutSetupStepView::statusText(const RecordingPhase &phase, const QString &keyLabel)
{
    switch (phase.kind()) {
    case RecordingPhase::Kind::ready: return QStringLiteral("Press ") + keyLabel + QStringLiteral(" to start dictating");
    case RecordingPhase::Kind::recording:
        return QStringLiteral("Recording... Release ") + keyLabel + QStringLiteral(" when done");
    case RecordingPhase::Kind::transcribing: return QStringLiteral("Processing...");
    case RecordingPhase::Kind::pasting: return QStringLiteral("Done!");
    case RecordingPhase::Kind::error: return phase.error() ? phase.error()->message() : QString();
    }
    return {};
}

void ShortcutSetupStepView::prepareStep()
{
    m_hotkeyCode = m_settings.hotkeyKeyCode();
    // A negative code counts as no key chosen. The default is then stored at once, not merely
    // displayed, so the key named on the page is the one in the settings, and this happens before
    // the requirements are refreshed.
    if (m_hotkeyCode < 0) {
        m_hotkeyCode = SettingsFeature::defaultHotkeyKeyCode;
        m_settings.setHotkeyKeyCode(m_hotkeyCode);
    }
    m_displayText = hotkeyLabel(m_hotkeyCode);
    m_state.refreshRequirements();
    redraw();
}

void ShortcutSetupStepView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Whenever the step comes up: the try's text lands in the editor.
    m_editor->setFocus(Qt::OtherFocusReason);
}

void ShortcutSetupStepView::hotkeyChanged(qint64 code)
{
    // The setting is written before the refresh, so that a check reading the hotkey sees the new
    // key rather than the previous one.
    m_settings.setHotkeyKeyCode(code);
    m_state.refreshRequirements();
}

// Brings the page in line with the coordinator's phase and the current key; safe to repeat, as it
// derives everything from state except the remembered error. That error is taken from the status
// label, so the label's text has to be set first. On the sequence error, ready, recording, the
// message appears, survives the ready phase, and is cleared when recording starts, at which point
// the status row returns.
void ShortcutSetupStepView::redraw()
{
    m_current->setText(hotkeyCurrentLine(m_hotkeyCode, m_displayText));
    const RecordingState &recording = m_recordingCoordinator.state();
    const RecordingPhase &phase = recording.phase();
    m_phase->setPhase(phase);
    m_status->setText(statusText(phase, m_displayText));
    if (phase.isError())
        m_lastError = m_status->text();
    else if (phase.kind() != RecordingPhase::Kind::ready)
        m_lastError.clear();
    // The caption takes the status row's place.
    const bool showsError = !m_lastError.isEmpty();
    // Hiding the indicator as a whole leaves its spinner's own flag untouched, so it comes back
    // showing the right picture.
    m_status->setVisible(!showsError);
    m_phase->setVisible(!showsError);
    m_statusError->setMessage(m_lastError);
    // Green stands for ready, recording and pasting; only an error or a running transcription
    // changes it.
    Color tint = Color::green;
    if (phase.isError())
        tint = Color::red;
    else if (phase.kind() == RecordingPhase::Kind::transcribing)
        tint = Color::orange;
    style::setTextColor(m_status, tint);
    const bool recordingNow = phase.kind() == RecordingPhase::Kind::recording;
    m_levelRow->setVisible(recordingNow);
    // Set here as well as on level changes, so the bar already holds the coordinator's present
    // level when its row appears.
    m_level->setLevel(recording.audioLevel());
}

} // namespace quillmere
