// Start-up over a real settings file and models folder: the loading icon while the active
// models load, the four requirements, the hotkey or the wizard, and the wizard's callbacks.
#include "app/InputAccessAlert.h"
#include "app/AppComposer.h"
#include "app/AppDelegate.h"
#include "configuration/KeychainStore.h"
#include "models/FakeHub.h"
#include "models/ModelTestSupport.h"
#include "dictation/HotkeyManager.h"
#include "settings/SettingsWindowController.h"
#include "setup/ShellFakes.h"
#include "setup/SetupWindowController.h"
#include "statusui/MenuBarController.h"
#include "statusui/ShellFixture.h"
#include "platform/x11/LibsecretStore.h"
#include "support/HeldSecretStore.h"
#include "support/PrivateKeyringBus.h"
#include "support/async.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace quillmere;
using namespace quillmere::test;

namespace {

struct Launch {
    ShellFixture files;
    Gate gate;
    std::shared_ptr<GatedWhisperLoader> loader = std::make_shared<GatedWhisperLoader>(gate);
    bool trusted = true;
    bool microphone = true;
    int checks = 0;
    std::optional<QString> fatal;
    std::shared_ptr<SecretStore> secrets; // the platform's keyring in place of the fakes' one
    std::unique_ptr<AppDelegate> delegate;

    // A local speech provider whose model is on disk: the speech requirement holds and
    // the launch has one model load to wait for.
    Launch()
    {
        files.markWhisperDownloaded(QStringLiteral("tiny"));
        files.settings.reset();
        files.models.reset();
        SettingsFeature(files.defaults).setActiveASRProvider(ActiveASRProvider::local());
    }

    AppDelegate::Environment environment(bool failingModels = false)
    {
        AppDelegate::Environment e;
        e.makeComposer = [this, failingModels] {
            AppComposer::Parts parts;
            parts.settings = [this] { return std::make_unique<SettingsFeature>(files.defaults); };
            parts.models = [this, failingModels] {
                return std::make_unique<ModelsFeature>(
                    files.modelsBase(), files.defaults,
                    failingModels ? std::nullopt : std::optional<QByteArray>(smallRegistry()), loader);
            };
            parts.platform = [this] {
                Platform platform = files.fakes.bundle();
                if (secrets)
                    platform.secrets = secrets;
                return platform;
            };
            parts.audioCapture = [](const Platform &, SettingsFeature &) -> std::unique_ptr<AudioCapture> {
                return std::make_unique<SilentCapture>();
            };
            parts.paster = [](const Platform &) -> std::unique_ptr<Pasting> { return std::make_unique<NoPaste>(); };
            return std::make_unique<AppComposer>(parts);
        };
        e.accessibilityTrusted = [this] { ++checks; return trusted; };
        e.microphoneAuthorized = [this] { ++checks; return microphone; };
        e.makeKeySource = []() -> std::unique_ptr<KeyEventSource> { return std::make_unique<IdleKeySource>(); };
        e.fatal = [this](const QString &message) { fatal = message; };
        return e;
    }

    void start(bool failingModels = false)
    {
        delegate = std::make_unique<AppDelegate>(environment(failingModels));
        delegate->applicationDidFinishLaunching();
    }

    bool finish()
    {
        QSignalSpy finished(delegate.get(), &AppDelegate::launchFinished);
        gate.open();
        return waitUntil([&] { return finished.count() == 1; });
    }

    int icon() const { return delegate->menuBarController()->iconState(); }
};

void drain()
{
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

TEST(AppLaunch, ListensForTheHotkeyOnceTheModelsHaveLoadedWhenAllIsSet)
{
    Launch launch;
    launch.start();
    ASSERT_NE(launch.delegate->composer(), nullptr);
    ASSERT_NE(launch.delegate->hotkeyManager(), nullptr);
    drain();
    EXPECT_EQ(launch.icon(), MenuBarController::loadingModels);
    EXPECT_EQ(launch.loader->loads, 1);
    EXPECT_FALSE(launch.delegate->hotkeyManager()->isRegistered()) << "nothing listens while the models load";
    EXPECT_EQ(launch.checks, 0);

    ASSERT_TRUE(launch.finish());
    drain();
    EXPECT_EQ(launch.icon(), MenuBarController::idle);
    EXPECT_TRUE(launch.delegate->hotkeyManager()->isRegistered()) << "a failed model load does not stop start-up";
    EXPECT_EQ(launch.delegate->setupController(), nullptr);
    EXPECT_EQ(launch.checks, 2);
    EXPECT_FALSE(launch.fatal);
}

// A sound server that does not answer (stopped with SIGSTOP) makes the microphone check
// wait: it holds a worker, not the main loop that runs the tray, the menu and the key watch.
TEST(AppLaunch, AMicrophoneCheckThatWaitsHoldsNotTheMainLoop)
{
    Launch launch;
    std::atomic<bool> asked{false};
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    AppDelegate::Environment environment = launch.environment();
    environment.microphoneAuthorized = [&asked, answered] {
        asked = true;
        answered.wait_for(std::chrono::seconds(30));
        return true;
    };
    launch.delegate = std::make_unique<AppDelegate>(std::move(environment));
    launch.delegate->applicationDidFinishLaunching();
    QSignalSpy finished(launch.delegate.get(), &AppDelegate::launchFinished);
    launch.gate.open();
    int turns = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&turns] { ++turns; });
    tick.start(10);
    EXPECT_TRUE(waitUntil([&] { return asked && turns >= 20 && finished.isEmpty(); }, std::chrono::seconds(60)))
        << "the main loop ran while the check waited";
    answer.set_value();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, std::chrono::seconds(60)));
    EXPECT_TRUE(launch.delegate->hotkeyManager()->isRegistered());
}

TEST(AppLaunch, TheMenusSettingsItemOpensTheSettingsWindow)
{
    Launch launch;
    launch.start();
    ASSERT_NE(launch.delegate->settingsController(), nullptr);
    EXPECT_EQ(launch.delegate->settingsController()->window(), nullptr) << "no Settings window until asked";
    QAction *settings = nullptr;
    for (QAction *action : launch.delegate->menuBarController()->menu().actions())
        if (action->text() == QStringLiteral("Settings..."))
            settings = action;
    ASSERT_NE(settings, nullptr);
    settings->trigger();
    QWidget *window = launch.delegate->settingsController()->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillmere Settings"));
    ASSERT_TRUE(launch.finish());
}

TEST(AppLaunch, AnyMissingRequirementShowsTheWizardInstead)
{
    enum Missing { accessibility, microphone, speech, hotkey };
    for (Missing missing : {accessibility, microphone, speech, hotkey}) {
        SCOPED_TRACE(int(missing));
        Launch launch;
        launch.trusted = missing != accessibility;
        launch.microphone = missing != microphone;
        if (missing == speech)
            SettingsFeature(launch.files.defaults).setActiveASRProvider(ActiveASRProvider::none());
        if (missing == hotkey)
            SettingsFeature(launch.files.defaults).setHotkeyKeyCode(-1);
        launch.start();
        ASSERT_TRUE(launch.finish());
        drain();
        EXPECT_EQ(launch.checks, 2) << "every requirement is evaluated";
        // Only the hotkey missing: the wizard opens on its shortcut step, which hands over.
        EXPECT_EQ(launch.delegate->hotkeyManager()->isRegistered(), missing == hotkey);
        SetupWindowController *setup = launch.delegate->setupController();
        ASSERT_NE(setup, nullptr);
        ASSERT_NE(setup->window(), nullptr);
        EXPECT_TRUE(setup->window()->isVisible());
        EXPECT_EQ(setup->window()->windowTitle(), QStringLiteral("Quillmere Setup"));
        EXPECT_EQ(&setup->settings(), &launch.delegate->composer()->settings());
        EXPECT_EQ(&setup->recordingCoordinator(), &launch.delegate->composer()->recordingCoordinator());
        EXPECT_EQ(launch.icon(), MenuBarController::idle);
    }
}

// A remote speech provider at start-up, with the keyring waiting on its unlock prompt: the
// loop runs and the tray's menu opens Settings meanwhile; the launch decides once the keyring
// answers.
TEST(AppLaunch, AKeyringThatWaitsHoldsUpOnlyTheLaunchDecision)
{
    struct Case {
        const char *name;
        bool keyStored;
    };
    for (const Case c : {Case{"key stored: the hotkey", true}, Case{"no key: the wizard's speech step", false}}) {
        SCOPED_TRACE(c.name);
        auto held = std::make_shared<HeldSecretStore>();
        Launch launch;
        launch.secrets = held;
        const RemoteASRProvider provider(QStringLiteral("remote-1"), QStringLiteral("Cloud"),
                                         RemoteASRProviderType::openai);
        if (c.keyStored)
            held->store(KeychainStore::service, provider.keychainAccount(), "sk-held");
        SettingsFeature(launch.files.defaults).mutateASRConfig([&](ASRProviderConfig &config) {
            config.remoteProviders = {provider};
            config.activeProvider = ActiveASRProvider::remote(provider.id);
        });
        launch.start();
        QSignalSpy finished(launch.delegate.get(), &AppDelegate::launchFinished);
        launch.gate.open();
        ASSERT_TRUE(waitUntil([&] { return held->waiting() == 1; })) << "the key is asked off the main thread";
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(10);
        ASSERT_TRUE(waitUntil([&] { return ticks >= 3; })) << "the main loop runs";
        for (QAction *action : launch.delegate->menuBarController()->menu().actions())
            if (action->text() == QStringLiteral("Settings..."))
                action->trigger();
        ASSERT_NE(launch.delegate->settingsController()->window(), nullptr);
        EXPECT_TRUE(launch.delegate->settingsController()->window()->isVisible());
        EXPECT_EQ(finished.count(), 0) << "the decision waits for the keyring";
        EXPECT_FALSE(launch.delegate->hotkeyManager()->isRegistered());

        held->release();
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
        EXPECT_EQ(launch.delegate->hotkeyManager()->isRegistered(), c.keyStored);
        SetupWindowController *setup = launch.delegate->setupController();
        ASSERT_EQ(setup != nullptr, !c.keyStored);
        if (setup) {
            ASSERT_NE(setup->state(), nullptr);
            EXPECT_FALSE(setup->state()->requirements().asrConfigured);
            EXPECT_EQ(setup->state()->currentStep(), SetupStep::speechRecognition);
        }
    }
}

// A configured user whose keyring runs but fails every call after a while: the launch
// listens for the hotkey rather than sending the user to the wizard, and says the keyring's
// failure in its own words (not that no keyring service runs).
TEST(AppLaunch, AKeyringThatFailsSlowlySendsNoConfiguredUserToTheWizard)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.running());
    ASSERT_TRUE(bus.startFailingKeyring(QStringLiteral(QUILLMERE_FAILING_SECRETS), 1000,
                                        QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                        QStringLiteral("the disk is full")));
    Launch launch;
    launch.secrets = std::make_shared<LibsecretStore>();
    const RemoteASRProvider provider(QStringLiteral("remote-1"), QStringLiteral("Cloud"), RemoteASRProviderType::openai);
    SettingsFeature(launch.files.defaults).mutateASRConfig([&](ASRProviderConfig &config) {
        config.remoteProviders = {provider};
        config.activeProvider = ActiveASRProvider::remote(provider.id);
    });
    launch.start();
    QSignalSpy notified(launch.delegate->menuBarController(), &MenuBarController::notified);
    ASSERT_TRUE(launch.finish());
    EXPECT_TRUE(launch.delegate->hotkeyManager()->isRegistered());
    EXPECT_EQ(launch.delegate->setupController(), nullptr) << "no wizard for a keyring in trouble";
    ASSERT_EQ(notified.count(), 1);
    EXPECT_EQ(notified.at(0).at(0).toString().toStdString(),
              "The speech provider's API key could not be read: The keyring failed: the disk is full");
}

TEST(AppLaunch, TheMenusSettingsItemBringsAMinimisedWizardBack)
{
    Launch launch;
    launch.microphone = false;
    launch.start();
    ASSERT_TRUE(launch.finish());
    QWidget *wizard = launch.delegate->setupController()->window();
    ASSERT_NE(wizard, nullptr);
    wizard->showMinimized();
    ASSERT_TRUE(wizard->isMinimized());
    for (QAction *action : launch.delegate->menuBarController()->menu().actions())
        if (action->text() == QStringLiteral("Settings..."))
            action->trigger();
    EXPECT_FALSE(wizard->isMinimized()) << "the wizard is back on screen";
    EXPECT_TRUE(wizard->isVisible());
    ASSERT_NE(launch.delegate->settingsController()->window(), nullptr);
    EXPECT_TRUE(launch.delegate->settingsController()->window()->isVisible()) << "and the Settings window opens";
}

TEST(AppLaunch, TheWizardRegistersTheHotkeyAndIsDroppedOnCompletion)
{
    Launch launch;
    launch.microphone = false;
    launch.start();
    ASSERT_TRUE(launch.finish());
    QPointer<SetupWindowController> setup = launch.delegate->setupController();
    ASSERT_TRUE(setup);

    // The shortcut step registers; doing it twice only logs.
    setup->onRegisterHotkey()();
    EXPECT_TRUE(launch.delegate->hotkeyManager()->isRegistered());
    setup->onRegisterHotkey()();

    QPointer<QWidget> window = setup->window();
    auto *start = window->findChild<QPushButton *>(QStringLiteral("startUsing"));
    ASSERT_NE(start, nullptr);
    start->click();
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return setup.isNull() && window.isNull();
    }));
    EXPECT_EQ(launch.delegate->setupController(), nullptr);
    EXPECT_TRUE(launch.delegate->hotkeyManager()->isRegistered());
}

TEST(AppLaunch, ACompositionFailureStopsWithTheErrorAndBuildsNothingElse)
{
    Launch launch;
    launch.start(/*failingModels=*/true);
    ASSERT_TRUE(launch.fatal);
    EXPECT_TRUE(launch.fatal->startsWith(QStringLiteral("Failed to initialize app: "))) << launch.fatal->toStdString();
    EXPECT_GT(launch.fatal->size(), QStringLiteral("Failed to initialize app: ").size());
    EXPECT_EQ(launch.delegate->composer(), nullptr);
    EXPECT_EQ(launch.delegate->menuBarController(), nullptr);
    EXPECT_EQ(launch.delegate->hotkeyManager(), nullptr);
}

TEST(AppLaunch, AFailedDownloadIsLoggedWithItsReason)
{
    FakeHub hub; // lists no files at all
    hub.addRepo("ggerganov/whisper.cpp", {});
    EndpointOverride endpoint(hub.endpoint());
    Launch launch;
    launch.start();
    ASSERT_TRUE(launch.finish());
    WhisperModelRepository &speech = launch.delegate->composer()->models().transcription();
    ::testing::internal::CaptureStdout();
    const std::exception_ptr error = runCatching(speech.download(QStringLiteral("whisper-base")));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(error);
    ASSERT_TRUE(speech.downloadState().isFailed());
    EXPECT_NE(out.find("[Models] " + speech.downloadState().message().toStdString() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ggml-base.bin"), std::string::npos) << out;
}

// A model that fails to load at start says so, once, with its reason.
TEST(AppLaunch, ALoadFailureAtStartIsLoggedWithItsReason)
{
    Launch launch;
    launch.start();
    ::testing::internal::CaptureStdout();
    const bool finished = launch.finish();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(launch.delegate->composer()->models().transcription().loadingState().isFailed());
    const std::string line = "[Models] Could not load whisper-tiny: no weights in the test folder\n";
    const auto at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "one line: " << out;
}

TEST(InputAccessAlert, SaysWhatALinuxUserChecksAndOffersOnlyWhatOpensSomething)
{
    {
        AlertAnswer ok(QStringLiteral("OK"));
        showInputAccessAlert(QStringLiteral("The X server lacks the XTest extension, which the paste keystroke needs."));
        ASSERT_TRUE(ok.seen);
        EXPECT_EQ(ok.text, QStringLiteral("Accessibility Access Required"));
        for (const char *word : {"X11 session", "XInput 2.2", "XTest", "lacks the XTest extension"})
            EXPECT_TRUE(ok.informative.contains(QLatin1String(word))) << word << ": " << ok.informative.toStdString();
        EXPECT_FALSE(ok.informative.contains(QStringLiteral("Privacy & Security")));
        EXPECT_EQ(ok.buttons, QStringList{QStringLiteral("OK")}) << "nothing to open: no settings button";
    }
    {
        int opened = 0;
        AlertAnswer open(QStringLiteral("Open System Settings"));
        showInputAccessAlert(QString(), [&] { ++opened; });
        ASSERT_TRUE(open.seen);
        EXPECT_EQ(open.buttons, (QStringList{QStringLiteral("Open System Settings"), QStringLiteral("Cancel")}));
        EXPECT_EQ(opened, 1) << "where something opens, the button opens it";
    }
}

// The delegate (and everything it composed) goes while the launch task awaits the model
// loads: the task ends without touching what went.
TEST(AppLaunch, ADelegateDestroyedWhileTheModelsLoadIsNotTouchedAfterwards)
{
    Launch launch;
    launch.start();
    drain();
    ASSERT_EQ(launch.icon(), MenuBarController::loadingModels);
    ASSERT_EQ(launch.loader->loads, 1);
    launch.delegate.reset();
    launch.gate.open();
    drain();
    EXPECT_EQ(launch.loader->loads, 1);
}
