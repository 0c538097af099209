#include "setup/SetupView.h"

#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "platform/Platform.h"
#include "setup/AccessibilityStepView.h"
#include "setup/LLMCorrectionStepView.h"
#include "setup/MicrophoneStepView.h"
#include "setup/ReadyStepView.h"
#include "setup/SetupState.h"
#include "setup/ShortcutSetupStepView.h"
#include "setup/SpeechRecognitionStepView.h"
#include "setup/StepIndicator.h"
#include "setup/StepParts.h"
#include "setup/WelcomeStepView.h"
#include "ui/BusyIndicator.h"
#include "ui/ErrorCaption.h"
#include "ui/FocusRing.h"
#include "ui/Style.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmere {

SetupView::SetupView(SetupState &state, SettingsFeature &settings, ModelsFeature &models,
                     RecordingCoordinator &recordingCoordinator, const Platform &platform,
                     std::function<void()> onRegisterHotkey, std::function<void()> onComplete,
                     VendorEndpoints endpoints, QWidget *parent)
    : QWidget(parent)
    , m_state(state)
    , m_settings(settings)
    , m_models(models)
    , m_recordingCoordinator(recordingCoordinator)
    , m_platform(platform)
    , m_onRegisterHotkey(std::move(onRegisterHotkey))
    , m_onComplete(std::move(onComplete))
    , m_endpoints(std::move(endpoints))
{
    auto *column = new QVBoxLayout(this);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);

    m_indicator = new StepIndicator;
    m_indicator->setObjectName(QStringLiteral("stepIndicator"));
    column->addSpacing(20);
    column->addWidget(m_indicator, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    column->addWidget(style::divider());
    // Above every step while the stored settings could not be read at this start, or a write
    // of them failed.
    {
        auto *band = new QWidget;
        auto *bandLayout = new QVBoxLayout(band);
        bandLayout->setContentsMargins(0, 0, 0, 0);
        bandLayout->setSpacing(0);
        auto *captionBox = new QVBoxLayout;
        captionBox->setContentsMargins(20, 10, 20, 10);
        auto *caption = new ErrorCaption(QStringLiteral("unreadableSettings"));
        captionBox->addWidget(caption);
        bandLayout->addLayout(captionBox);
        bandLayout->addWidget(style::divider());
        column->addWidget(band);
        auto show = [band, caption, &settings = m_settings] {
            caption->setMessage(settings.storeNotice());
            band->setVisible(!settings.storeNotice().isEmpty());
        };
        show();
        connect(&m_settings, &SettingsFeature::storeNoticeChanged, band, show);
    }

    // The step scrolls when the window is lower than the step needs (a small screen, a large
    // scale); the dots and the navigation bar stay in view.
    m_scroll = new QScrollArea;
    m_scroll->setFocusPolicy(Qt::NoFocus); // a holder: no Tab stop of its own, its controls take the focus
    m_scroll->setObjectName(QStringLiteral("stepScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *holder = new QWidget;
    m_stepArea = new QVBoxLayout(holder);
    m_stepArea->setContentsMargins(0, 0, 0, 0);
    m_scroll->setWidget(holder);
    column->addWidget(m_scroll, 1);
    column->addWidget(style::divider());

    m_bar = new QWidget;
    m_bar->setObjectName(QStringLiteral("navigation"));
    auto *bar = new QHBoxLayout(m_bar);
    bar->setContentsMargins(20, 20, 20, 20);
    m_back = new QPushButton(QStringLiteral("Back"));
    m_back->setObjectName(QStringLiteral("back"));
    m_back->setAutoDefault(false);
    bar->addWidget(m_back);
    bar->addStretch(1);
    m_skip = new QPushButton(QStringLiteral("Skip"));
    m_skip->setObjectName(QStringLiteral("skip"));
    m_skip->setAutoDefault(false);
    bar->addWidget(m_skip);
    bar->addSpacing(8);
    m_start = new QPushButton(QStringLiteral("Start Using Quillmere"));
    m_start->setObjectName(QStringLiteral("startUsing"));
    setup_parts::makeProminent(m_start, /*large=*/true);
    bar->addWidget(m_start);

    // Continue shows "Loading..." with a small spinner while a model loads.
    m_continue = new QPushButton;
    m_continue->setObjectName(QStringLiteral("continue"));
    m_continue->setAccessibleName(QStringLiteral("Continue"));
    setup_parts::makeProminent(m_continue);
    auto *label = new QHBoxLayout(m_continue);
    label->setContentsMargins(14, 0, 14, 0);
    label->setSpacing(8);
    m_continueSpinner = new BusyIndicator(14);
    m_continueText = new QLabel(QStringLiteral("Continue"));
    m_continueText->setObjectName(QStringLiteral("continueText"));
    m_continueText->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }"
                                                 "QLabel:disabled { color: %2; }")
                                      .arg(style::prominentTitle(true).name(QColor::HexArgb),
                                           style::prominentTitle(false).name(QColor::HexArgb)));
    m_continueText->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_continueSpinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->addStretch(1);
    label->addWidget(m_continueSpinner);
    label->addWidget(m_continueText);
    label->addStretch(1);
    bar->addWidget(m_continue);
    column->addWidget(m_bar);

    for (QPushButton *button : {m_back, m_skip, m_start, m_continue}) {
        button->installEventFilter(this);
        // Reached by Tab, never taken by a click: a click that moves the wizard leaves the focus
        // where the new step put it, also under the later clicks of a double or triple click.
        button->setFocusPolicy(Qt::TabFocus);
    }
    // Never early, and a little over: the press it admits is past the window system's interval too.
    m_barRest = new QTimer(this);
    m_barRest->setSingleShot(true);
    m_barRest->setTimerType(Qt::PreciseTimer);
    connect(m_back, &QPushButton::clicked, &m_state, &SetupState::goBack);
    connect(m_skip, &QPushButton::clicked, &m_state, &SetupState::goNext);
    connect(m_start, &QPushButton::clicked, this, [this] {
        if (m_onComplete)
            m_onComplete();
    });
    connect(m_continue, &QPushButton::clicked, this, &SetupView::continueAction);
    connect(&m_state, &SetupState::currentStepChanged, this, [this] {
        showCurrentStep();
        registerHotkeyIfNeeded();
    });
    connect(&m_state, &SetupState::requirementsChanged, this, [this] {
        if (auto *ready = qobject_cast<ReadyStepView *>(m_stepContent.data()))
            ready->setRequirements(m_state.requirements());
        updateNavigation();
    });
    connect(&m_state, &SetupState::isSettingUpChanged, this, &SetupView::updateNavigation);
    // The ready step's marks follow the requirements as they are while it shows: a provider
    // deleted or a key cleared in the settings window meanwhile counts.
    for (const auto change : {&SettingsFeature::asrConfigChanged, &SettingsFeature::hotkeyKeyCodeChanged})
        connect(&m_settings, change, this, &SetupView::refreshReadyStep);
    connect(&m_models.transcription(), &ModelRepositoryBase::modelsChanged, this, &SetupView::refreshReadyStep);
    showCurrentStep();
    registerHotkeyIfNeeded();
}

QWidget *SetupView::buildStep()
{
    switch (m_state.currentStep()) {
    case SetupStep::welcome: return new WelcomeStepView;
    case SetupStep::accessibility: return new AccessibilityStepView(m_state, m_platform.desktop.get());
    case SetupStep::microphone:
        return new MicrophoneStepView(m_state, m_settings, m_platform.audio.get(), m_platform.desktop.get());
    case SetupStep::speechRecognition: return new SpeechRecognitionStepView(m_state, m_settings, m_models, m_endpoints);
    case SetupStep::llmCorrection: return new LLMCorrectionStepView(m_state, m_settings, m_models, m_endpoints);
    case SetupStep::shortcutSetup: return new ShortcutSetupStepView(m_state, m_settings, m_recordingCoordinator);
    case SetupStep::ready: return new ReadyStepView(m_state.requirements(), m_settings);
    }
    return new QWidget;
}

void SetupView::showCurrentStep()
{
    if (m_stepContent) {
        // The old step stops its timers as it hides and goes with the event loop.
        m_stepContent->hide();
        m_stepArea->removeWidget(m_stepContent);
        m_stepContent->deleteLater();
    }
    if (m_state.currentStep() == SetupStep::ready)
        m_state.refreshRequirements(); // as they are now, not as a step last left them
    QWidget *step = buildStep();
    step->setObjectName(QStringLiteral("step"));
    m_stepArea->addWidget(step);
    step->show(); // now, so that it can take the focus
    m_stepContent = step;
    m_indicator->setSteps(m_state.currentIndex(), int(m_state.stepsToShow().size()));
    updateNavigation();
    // A new step starts at its top, whatever the last one was scrolled to.
    m_scroll->verticalScrollBar()->setValue(0);
    focusStep();
}

void SetupView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The first step was built before the view had its window.
    if (!m_shownOnce) {
        m_shownOnce = true;
        focusStep();
    }
}

bool SetupView::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseButtonRelease)
        return QWidget::eventFilter(watched, event);
    auto *mouse = static_cast<QMouseEvent *>(event);
    auto *button = qobject_cast<QPushButton *>(watched);
    if (!button || mouse->button() != Qt::LeftButton)
        return QWidget::eventFilter(watched, event);
    const quint64 at = mouse->timestamp();
    const int interval = qMax(0, QGuiApplication::styleHints()->mouseDoubleClickInterval());
    if (type == QEvent::MouseButtonRelease) {
        // This release clicks the button.
        if (button->isDown() && button->rect().contains(mouse->position().toPoint())) {
            m_lastBarClick = at;
            m_barRest->start(interval + 5);
        }
        return QWidget::eventFilter(watched, event);
    }
    if (m_lastBarClick && at >= *m_lastBarClick && at - *m_lastBarClick < quint64(interval))
        return true;
    return QWidget::eventFilter(watched, event);
}

bool SetupView::takesBarClicks() const
{
    return !m_barRest->isActive();
}

void SetupView::focusStep()
{
    // The step's own first control; else the button that goes on (Return proceeds); else
    // whatever comes first in the step; else Back.
    if (style::focusFirst(m_stepContent)) {
        // All of it in view once the step is laid out (a try's text lands in the editor at
        // the shortcut step's foot).
        QTimer::singleShot(0, this, [this] {
            QWidget *focused = QApplication::focusWidget();
            if (!m_stepContent || !focused || !m_stepContent->isAncestorOf(focused))
                return;
            for (int pass = 0; pass < 2; ++pass)
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            // The whole control and the focus ring round it: ensureWidgetVisible would show
            // only a text field's cursor line.
            constexpr int ring = 8;
            const QRect place(focused->mapTo(m_scroll->widget(), QPoint()), focused->size());
            m_scroll->ensureVisible(place.center().x(), place.center().y(), place.width() / 2 + ring,
                                    place.height() / 2 + ring);
        });
        return;
    }
    QPushButton *onward = m_state.currentStep() == SetupStep::ready ? m_start : m_continue;
    if (onward->isVisibleTo(window()) && onward->isEnabled()) {
        onward->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (!style::focusFirstTabStop(m_stepContent) && m_back->isVisibleTo(window()) && m_back->isEnabled())
        m_back->setFocus(Qt::OtherFocusReason);
}

void SetupView::updateNavigation()
{
    const SetupStep step = m_state.currentStep();
    const bool busy = m_state.isSettingUp();
    const bool backStep = step == SetupStep::speechRecognition || step == SetupStep::llmCorrection
                          || step == SetupStep::shortcutSetup || step == SetupStep::ready;
    m_back->setVisible(!m_state.isFirstStep() && backStep);
    m_back->setEnabled(!busy);
    m_skip->setVisible(step == SetupStep::llmCorrection);
    m_skip->setEnabled(!busy);
    m_start->setVisible(step == SetupStep::ready);
    const RequirementsStatus &met = m_state.requirements();
    m_start->setEnabled(step != SetupStep::ready
                        || (met.accessibility && met.microphone && met.asrConfigured && met.hotkey));
    m_continue->setVisible(step != SetupStep::ready);
    m_continue->setEnabled(m_state.canProceed() && !busy);
    m_continueSpinner->setVisible(busy);
    m_continueText->setText(busy ? QStringLiteral("Loading...") : QStringLiteral("Continue"));
    m_continue->setAccessibleName(m_continueText->text());
    m_continue->setMinimumSize(m_continue->layout()->sizeHint().expandedTo(QSize(96, 0)) + QSize(0, 10));
    // The bar is as high as its tallest button, shown or not: the step above keeps its room
    // whichever buttons a step shows.
    int tallest = m_continue->minimumHeight();
    for (const QPushButton *button : {m_back, m_skip, m_start, m_continue})
        tallest = qMax(tallest, button->sizeHint().height());
    const QMargins margins = m_bar->layout()->contentsMargins();
    m_bar->setFixedHeight(tallest + margins.top() + margins.bottom());
}

void SetupView::refreshReadyStep()
{
    if (m_state.currentStep() == SetupStep::ready)
        m_state.refreshRequirements();
}

void SetupView::registerHotkeyIfNeeded()
{
    if (m_state.currentStep() == SetupStep::shortcutSetup && m_onRegisterHotkey)
        m_onRegisterHotkey();
}

void SetupView::continueAction()
{
    if (!m_continue->isEnabled())
        return;
    if (m_state.needsModelLoad()) {
        loadThenGoNext();
        return;
    }
    m_state.goNext();
}

QCoro::Task<> SetupView::loadThenGoNext()
{
    QPointer<SetupState> state(&m_state);
    auto prepare = m_state.prepareForNextStep();
    co_await prepare;
    if (state)
        state->goNext();
}

} // namespace quillmere
