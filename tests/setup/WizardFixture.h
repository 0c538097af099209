#pragma once
// A whole wizard over real settings and models in a temporary folder: a scripted desktop
// and sound server, a coordinator that records nothing, the controller and its window, and
// helpers to reach a step, find its widgets and save screenshots.
#include "dictation/RecordingCoordinator.h"
#include "dictation/RecordingState.h"
#include "settings/UiTestSupport.h"
#include "setup/SetupFakes.h"
#include "setup/SetupState.h"
#include "setup/SetupView.h"
#include "setup/SetupWindowController.h"
#include "setup/ShellFakes.h"
#include "statusui/ShellFixture.h"

#include <QPushButton>

namespace quillmere::test {

// A step's short name, for screenshot names and traces.
inline const char *stepName(SetupStep step)
{
    switch (step) {
    case SetupStep::welcome: return "welcome";
    case SetupStep::accessibility: return "accessibility";
    case SetupStep::microphone: return "microphone";
    case SetupStep::speechRecognition: return "speech";
    case SetupStep::llmCorrection: return "correction";
    case SetupStep::shortcutSetup: return "shortcut";
    case SetupStep::ready: return "ready";
    }
    return "";
}


struct WizardFixture {
    ShellFixture files;
    ScriptedPlatform desk;
    RecordingState recording;
    std::unique_ptr<RecordingCoordinator> coordinator;
    std::unique_ptr<SetupWindowController> controller;
    int registrations = 0;
    int completions = 0;

    WizardFixture() { rebuildCoordinator(); }

    void rebuildCoordinator()
    {
        controller.reset();
        coordinator = std::make_unique<RecordingCoordinator>(recording, std::make_unique<SilentCapture>(),
                                                             std::make_unique<NoPaste>(), *files.models,
                                                             *files.settings);
    }

    // Builds the controller and shows the wizard.
    SetupWindowController &open(VendorEndpoints endpoints = VendorEndpoints::vendors())
    {
        controller = std::make_unique<SetupWindowController>(*files.settings, *files.models, *coordinator,
                                                             desk.platform, [this] { ++registrations; });
        controller->onSetupComplete = [this] { ++completions; };
        controller->terminate = [] {};
        controller->setVendorEndpoints(std::move(endpoints));
        controller->showWindow();
        settle();
        return *controller;
    }

    // A first-run wizard over a downloaded speech model: every step is listed.
    void openOverADownloadedModel()
    {
        files.markWhisperDownloaded(QStringLiteral("tiny"));
        files.build();
        rebuildCoordinator();
        open();
    }

    // The same, with every requirement met once it is open (the local provider active): each
    // step can be left.
    void openWithEverythingMet()
    {
        openOverADownloadedModel();
        desk.grantAll();
        files.settings->setActiveASRProvider(ActiveASRProvider::local());
    }

    QWidget *window() const { return controller->window(); }
    SetupState &state() const { return *controller->state(); }
    SetupView *view() const { return window()->findChild<SetupView *>(); }
    QWidget *step() const { return view()->stepContent(); }
    template <typename W = QWidget>
    W *find(const QString &name) const
    {
        return child<W>(window(), name);
    }
    QPushButton *button(const char *name) const { return find<QPushButton>(QString::fromLatin1(name)); }
    // Where the named widget sits in the window, and its size.
    QRect placeOf(const char *name) const
    {
        const QWidget *widget = find<QWidget>(QString::fromLatin1(name));
        return {widget->mapTo(window(), QPoint()), widget->size()};
    }

    // Moves the wizard on to the step with goNext (asserting it is listed).
    void goTo(SetupStep step)
    {
        ASSERT_TRUE(state().stepsToShow().contains(step));
        while (state().currentStep() != step)
            state().goNext();
        settle();
    }
    void shot(const QString &name) const { screenshot(window(), name); }
};

} // namespace quillmere::test
