#pragma once
// The wizard window's content: the progress dots, the current step (built afresh on every
// entry and dropped on leaving), and the navigation bar with Back, Skip, Continue and
// "Start Using Quillmere". It drives the SetupState: loads the on-device model a step
// configured before leaving it, and hands the hotkey over when the shortcut step comes up.
// Main thread only.
#include "setup/VendorEndpoints.h"

#include <QPointer>
#include <QWidget>
#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace quillmere {

class BusyIndicator;
class ModelsFeature;
class RecordingCoordinator;
class SettingsFeature;
class SetupState;
class StepIndicator;
struct Platform;

class SetupView : public QWidget {
    Q_OBJECT
public:
    // Every reference must outlive the view. onRegisterHotkey runs each time the shortcut
    // step comes up; onComplete when "Start Using Quillmere" is pressed.
    SetupView(SetupState &state, SettingsFeature &settings, ModelsFeature &models,
              RecordingCoordinator &recordingCoordinator, const Platform &platform,
              std::function<void()> onRegisterHotkey, std::function<void()> onComplete,
              VendorEndpoints endpoints = VendorEndpoints::vendors(), QWidget *parent = nullptr);

    SetupState &state() const { return m_state; }
    // The view of the current step.
    QWidget *stepContent() const { return m_stepContent; }
    StepIndicator *stepIndicator() const { return m_indicator; }
    // Scrolls the step's content when the window is lower than it.
    QScrollArea *stepScroll() const { return m_scroll; }

    // The Continue button's action: goes on at once, or after loading the model the step
    // configured (even when the load fails).
    void continueAction();
    // False for the double-click time after a click on a bar button pressed it: a press
    // meanwhile is no new activation.
    bool takesBarClicks() const;

protected:
    void showEvent(QShowEvent *event) override;
    // One click moves one step: a press on a bar button within the double-click time of the
    // click that last moved the wizard (the second half of a double click, or a click queued
    // while the step changed) is no new activation.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showCurrentStep();
    // The focus on the new step's natural first control.
    void focusStep();
    QWidget *buildStep();
    void updateNavigation();
    void registerHotkeyIfNeeded();
    void refreshReadyStep();
    QCoro::Task<> loadThenGoNext();

    SetupState &m_state;
    SettingsFeature &m_settings;
    ModelsFeature &m_models;
    RecordingCoordinator &m_recordingCoordinator;
    const Platform &m_platform;
    std::function<void()> m_onRegisterHotkey;
    std::function<void()> m_onComplete;
    VendorEndpoints m_endpoints;

    StepIndicator *m_indicator = nullptr;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_stepArea = nullptr;
    QPointer<QWidget> m_stepContent;
    QWidget *m_bar = nullptr;
    QPushButton *m_back = nullptr;
    QPushButton *m_skip = nullptr;
    QPushButton *m_start = nullptr;
    QPushButton *m_continue = nullptr;
    BusyIndicator *m_continueSpinner = nullptr;
    QLabel *m_continueText = nullptr;
    bool m_shownOnce = false;
    // The time of the release that last pressed a bar button (the window system's clock).
    std::optional<quint64> m_lastBarClick;
    QTimer *m_barRest = nullptr;
};

} // namespace quillmere
