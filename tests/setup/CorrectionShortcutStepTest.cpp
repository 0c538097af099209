// The correction step (switch, providers, remote lists, the switch-off and download mends)
// and the shortcut step (stored key, recorder, status line and level bar following the
// coordinator) as real widgets over temp files and loopback servers.
#include "configuration/KeychainStore.h"
#include "dictation/RecordingError.h"
#include "models/FakeHub.h"
#include "setup/LLMCorrectionStepView.h"
#include "setup/ProviderStepFixture.h"
#include "setup/ReadyStepView.h"
#include "setup/LocalModelSection.h"
#include "setup/ShortcutSetupStepView.h"
#include "setup/WizardFixture.h"
#include "setup/WizardServers.h"
#include "ui/ErrorCaption.h"
#include "ui/HotkeyRecorder.h"
#include "ui/SymbolButton.h"

#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

using namespace quillmere;
using namespace quillmere::test;

namespace {

using CorrectionStep = ProviderStepFixture<LLMCorrectionStepView, SetupStep::llmCorrection>;

// Turns the switch on, picks the on-device models and starts the first one's download, held
// by the hub a third of the way (servers set before the step was opened are kept).
bool startLocalDownload(CorrectionStep &c, LLMCorrectionStepView *step)
{
    c.servers.hubFile("smollm2-135m-instruct-q8_0.gguf", 2000000);
    c.servers.holdDownloads();
    click(c.find<QAbstractButton>(QStringLiteral("correctionSwitch")));
    c.pickProvider(0);
    step->startDownload(QStringLiteral("smollm2-135m"));
    return waitUntil([&] {
        const auto &d = c.files.models->correction().downloadState();
        return d.isDownloading() && d.progress().fractionCompleted > 0.3;
    });
}

} // namespace

TEST(CorrectionStep, TurningTheSwitchOffAndOnAgainStoresWhatItShows)
{
    CorrectionStep c;
    placeGGUFStub(c.files.modelsBase() + QStringLiteral("/models/HuggingFaceTB/SmolLM2-135M-Instruct-GGUF"));
    c.files.build();
    c.rebuildCoordinator();
    c.files.settings->mutateLLMConfig([](LLMProviderConfig &config) { config.activeProvider = ActiveLLMProvider::local(); });
    c.files.settings->setCorrectionEnabled(true);
    LLMCorrectionStepView *step = c.open();
    ASSERT_TRUE(step->enableCorrection());
    ASSERT_EQ(step->selectedProviderType(), LLMProviderType::local);

    auto *toggle = c.find<QAbstractButton>(QStringLiteral("correctionSwitch"));
    click(toggle);
    EXPECT_FALSE(c.files.settings->correctionEnabled());
    click(toggle);
    EXPECT_TRUE(step->enableCorrection());
    EXPECT_TRUE(c.files.settings->correctionEnabled()) << "the switch shows on with the local model ticked";
    EXPECT_EQ(ReadyStepView::correctionLabel(*c.files.settings), localLLMProviderTitle());
}

TEST(CorrectionStep, FreshSettingsShowTheSwitchOffAndTurningItOnWritesNothing)
{
    CorrectionStep c;
    LLMCorrectionStepView *step = c.open();
    ASSERT_NE(step, nullptr);
    EXPECT_FALSE(step->enableCorrection());
    EXPECT_FALSE(c.find<QWidget>(QStringLiteral("providerPicker"))->isVisible());
    c.shot(QStringLiteral("correction-off"));
    click(c.find<QAbstractButton>(QStringLiteral("correctionSwitch")));
    EXPECT_TRUE(step->enableCorrection());
    EXPECT_EQ(c.find<QComboBox>(QStringLiteral("providerPicker"))->currentText(), QStringLiteral("OpenAI"));
    EXPECT_EQ(step->endpoint(), c.endpoints().openAI);
    EXPECT_TRUE(c.keyField()->isVisible());
    EXPECT_FALSE(c.find<QLabel>(QStringLiteral("hint"))->isVisible());
    EXPECT_FALSE(c.files.settings->correctionEnabled());
    EXPECT_TRUE(c.files.settings->llmConfig().activeProvider.isNone());
    EXPECT_TRUE(c.button("continue")->isEnabled()) << "the step sets no requirement";
    c.shot(QStringLiteral("correction-on-openai-empty"));
}

TEST(CorrectionStep, TheSwitchStaysUnderThePointerAsItTurnsOnAndOff)
{
    CorrectionStep c;
    c.open();
    const QRect place = c.placeOf("correctionSwitch");
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        click(c.find<QAbstractButton>(QStringLiteral("correctionSwitch")));
        settle();
        EXPECT_EQ(c.find<QWidget>(QStringLiteral("providerPicker"))->isVisible(), on);
        EXPECT_EQ(c.placeOf("correctionSwitch"), place);
    }
}

// With the switch off the step holds only what it shows: no scroll bar, nothing to scroll to,
// also with a larger font, where the shown providers need more than the window's height.
TEST(CorrectionStep, WithTheSwitchOffThereIsNothingToScrollTo)
{
    for (const bool largerFont : {false, true}) {
        SCOPED_TRACE(largerFont ? "larger font" : "default font");
        std::optional<DarkLook> look;
        if (largerFont)
            look.emplace(1.33);
        const QString name = largerFont ? QStringLiteral("-larger-font") : QString();
        CorrectionStep c;
        c.open();
        settle();
        auto *scroll = c.find<QScrollArea>(QStringLiteral("stepScroll"));
        EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
        c.shot(QStringLiteral("correction-off-no-scroll-bar") + name);
        click(c.find<QAbstractButton>(QStringLiteral("correctionSwitch")));
        settle();
        EXPECT_TRUE(c.find<QWidget>(QStringLiteral("providerPicker"))->isVisible());
        c.shot(QStringLiteral("correction-on-after-off") + name);
    }
}

TEST(CorrectionStep, PickingAnAnthropicModelReplacesThatVendorsProvidersAndTheSwitchTurnsCorrectionOffAndOn)
{
    if (!keyringAvailable())
        GTEST_SKIP() << "needs the session keyring that scripts/test starts";
    CorrectionStep c;
    c.servers.listModels("sk-ant-good", {"claude-3-5-haiku", "claude-sonnet-4"});
    const RemoteLLMProvider old1{QStringLiteral("a1"), QStringLiteral("Anthropic"), RemoteLLMProviderType::anthropic,
                                 QStringLiteral("https://custom.example/v1"), QStringLiteral("claude-old")};
    const RemoteLLMProvider other{QStringLiteral("o1"), QStringLiteral("OpenAI"), RemoteLLMProviderType::openai,
                                  c.endpoints().openAI, QStringLiteral("gpt-4o")};
    old1.storeAPIKey(QStringLiteral("sk-ant-old"));
    c.files.settings->mutateLLMConfig([&](LLMProviderConfig &config) { config.remoteProviders = {other, old1}; });

    LLMCorrectionStepView *step = c.open();
    click(c.find<QAbstractButton>(QStringLiteral("correctionSwitch")));
    c.pickProvider(2);
    EXPECT_EQ(c.keyField()->placeholderText(), QStringLiteral("sk-ant-..."));
    c.typeKey(QStringLiteral("sk-ant-good"));
    ASSERT_TRUE(waitUntil([&] { return step->availableModels().size() == 2; }));
    settle();
    auto *picker = c.find<QComboBox>(QStringLiteral("modelPicker"));
    EXPECT_EQ(picker->itemText(1), QStringLiteral("Name of claude-3-5-haiku"));
    c.shot(QStringLiteral("correction-on-anthropic-model-list"));
    picker->setCurrentIndex(2);
    picker->activated(2);
    // The key is stored off the main thread first.
    ASSERT_TRUE(waitUntil([&] { return c.files.settings->llmConfig().remoteProviders.value(1).id != old1.id; }));

    const LLMProviderConfig &config = c.files.settings->llmConfig();
    ASSERT_EQ(config.remoteProviders.size(), 2);
    EXPECT_EQ(config.remoteProviders[0], other);
    const RemoteLLMProvider &saved = config.remoteProviders[1];
    EXPECT_EQ(saved.name, QStringLiteral("Anthropic"));
    EXPECT_EQ(saved.endpoint, c.endpoints().anthropic) << "always the vendor's endpoint";
    EXPECT_EQ(saved.model, QStringLiteral("claude-sonnet-4"));
    EXPECT_EQ(config.activeProvider, ActiveLLMProvider::remote(saved.id));
    EXPECT_TRUE(c.files.settings->correctionEnabled());
    EXPECT_EQ(KeychainStore::load(saved.keychainAccount()), QStringLiteral("sk-ant-good"));
    EXPECT_EQ(KeychainStore::load(old1.keychainAccount()), std::nullopt);

    click(c.find<QAbstractButton>(QStringLiteral("correctionSwitch")));
    EXPECT_FALSE(c.files.settings->correctionEnabled()) << "off means off";
    EXPECT_EQ(c.files.settings->llmConfig().activeProvider, ActiveLLMProvider::remote(saved.id))
        << "the provider stays for later";
    click(c.find<QAbstractButton>(QStringLiteral("correctionSwitch")));
    EXPECT_TRUE(c.files.settings->correctionEnabled())
        << "on again, the form shows the stored provider: what shows is what is stored";
    KeychainStore::remove(saved.keychainAccount());
}

TEST(CorrectionStep, AListingErrorShowsInTheBoxUnderTheKeyWithoutMovingThePage)
{
    CorrectionStep c;
    c.servers.failListing("sk-bad", 401, "Incorrect API key provided. You can find your API key at "
                                         "https://platform.openai.com/account/api-keys.");
    LLMCorrectionStepView *step = c.open();
    click(c.find<QAbstractButton>(QStringLiteral("correctionSwitch")));
    settle();
    const QRect box = c.placeOf("providerBox");
    const QRect toggle = c.placeOf("correctionSwitch");
    c.typeKey(QStringLiteral("sk-bad"));
    ASSERT_TRUE(waitUntil([&] { return step->modelLoadError().has_value(); }));
    settle();
    auto *error = c.find<ErrorCaption>(QStringLiteral("modelLoadError"));
    EXPECT_EQ(error->text(), QStringLiteral("API error: The server refused the API key (HTTP 401): Incorrect API key "
                                            "provided. You can find your API key at "
                                            "https://platform.openai.com/account/api-keys."));
    EXPECT_TRUE(shownWholeInView(error));
    EXPECT_EQ(c.find<QLabel>(QStringLiteral("hint"))->text(), QStringLiteral("Models could not be loaded with this key"));
    EXPECT_EQ(c.placeOf("providerBox"), box) << "the page holds still: the box had the room";
    EXPECT_EQ(c.placeOf("correctionSwitch"), toggle);
    const QRect caption = c.placeOf("modelLoadError");
    EXPECT_TRUE(box.contains(caption)) << "in the box, by the key field";
    EXPECT_GT(caption.top(), c.placeOf("apiKey").bottom()) << "under the key field";
    c.shot(QStringLiteral("correction-on-openai-list-error"));
}

TEST(CorrectionStep, ADownloadActivatesTheLocalModelOnlyWhenItSucceedsWhileStillChosen)
{
    enum class Meanwhile { nothing, switchOff, switchOffAndOn, pressDownloadAgain };
    struct Case {
        const char *name;
        bool refuse;
        Meanwhile meanwhile;
        bool activated;
    };
    const Case cases[] = {
        {"success", false, Meanwhile::nothing, true},
        {"refused download", true, Meanwhile::nothing, false},
        {"switched off meanwhile", false, Meanwhile::switchOff, false},
        {"switched off and on again meanwhile", false, Meanwhile::switchOffAndOn, true},
        {"its download pressed again meanwhile", false, Meanwhile::pressDownloadAgain, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        CorrectionStep c;
        c.servers.hubFile("smollm2-135m-instruct-q8_0.gguf", 2000000);
        if (k.refuse)
            c.servers.refuseDownloads();
        c.servers.holdDownloads();
        LLMCorrectionStepView *step = c.open();
        auto *correctionSwitch = c.find<QAbstractButton>(QStringLiteral("correctionSwitch"));
        click(correctionSwitch);
        c.pickProvider(0);
        step->startDownload(QStringLiteral("smollm2-135m"));
        if (!k.refuse) {
            ASSERT_TRUE(waitUntil([&] {
                const auto &d = c.files.models->correction().downloadState();
                return d.isDownloading() && d.progress().fractionCompleted > 0.3;
            }));
            if (k.meanwhile == Meanwhile::nothing)
                c.shot(QStringLiteral("correction-on-local-downloading"));
        }
        if (k.meanwhile == Meanwhile::switchOff || k.meanwhile == Meanwhile::switchOffAndOn)
            click(correctionSwitch);
        if (k.meanwhile == Meanwhile::switchOffAndOn)
            click(correctionSwitch);
        if (k.meanwhile == Meanwhile::pressDownloadAgain)
            step->startDownload(QStringLiteral("smollm2-135m")); // the repository refuses it
        c.servers.releaseDownloads();
        ASSERT_TRUE(waitUntil([&] { return !c.files.models->correction().downloadState().isDownloading(); }));
        settle();
        EXPECT_EQ(c.files.settings->llmConfig().activeProvider.isLocal(), k.activated);
        EXPECT_EQ(c.files.settings->correctionEnabled(), k.activated);
        if (k.activated) {
            EXPECT_EQ(c.files.models->correction().activeModelId(), QStringLiteral("smollm2-135m"));
        }
    }
}

TEST(CorrectionStep, AModelDeletedOnDiskMeanwhileShowsSoWhenTheStepIsShownAgain)
{
    CorrectionStep c;
    const QString folder = c.files.modelsBase() + QStringLiteral("/models/HuggingFaceTB/SmolLM2-135M-Instruct-GGUF");
    placeGGUFStub(folder);
    c.files.build();
    c.rebuildCoordinator();
    c.files.settings->mutateLLMConfig([](LLMProviderConfig &config) { config.activeProvider = ActiveLLMProvider::local(); });
    c.files.settings->setCorrectionEnabled(true);
    c.open();
    ASSERT_TRUE(c.step()->findChild<LocalModelSection *>()->rows().at(0)->state().isDownloaded);
    c.state().goBack();
    settle();
    ASSERT_TRUE(QDir(folder).removeRecursively());
    c.state().goNext();
    settle();
    ModelRow *row = c.step()->findChild<LocalModelSection *>()->rows().at(0);
    EXPECT_FALSE(row->state().isDownloaded);
    EXPECT_TRUE(row->downloadButton()->isVisibleTo(c.window()));
    c.shot(QStringLiteral("correction-step-shown-again-model-deleted-on-disk"));
}

TEST(CorrectionStep, ADownloadThatEndsAfterItsStepWentStillMakesTheLocalModelTheChoice)
{
    enum class Meanwhile { backAndForth, skipOn, typeKeyOnTheRebuiltStep };
    struct Case {
        const char *name;
        Meanwhile meanwhile;
        bool activated;
    };
    const Case cases[] = {
        {"rebuilt", Meanwhile::backAndForth, true},
        {"left", Meanwhile::skipOn, true},
        {"a key typed on the rebuilt step", Meanwhile::typeKeyOnTheRebuiltStep, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        CorrectionStep c;
        QPointer<LLMCorrectionStepView> first = c.open();
        ASSERT_TRUE(startLocalDownload(c, first));
        // The step goes with the download under way.
        if (k.meanwhile == Meanwhile::skipOn) {
            click(c.button("skip"));
        } else {
            click(c.button("back"));
            settle();
            c.state().goNext();
        }
        ASSERT_TRUE(waitUntil([&] { return first.isNull(); }));
        if (k.meanwhile == Meanwhile::typeKeyOnTheRebuiltStep) {
            click(c.find<QAbstractButton>(QStringLiteral("correctionSwitch")));
            c.pickProvider(1);
            c.typeKey(QStringLiteral("sk-typed"));
        }
        c.servers.releaseDownloads();
        ASSERT_TRUE(waitUntil([&] { return !c.files.models->correction().downloadState().isDownloading(); }));
        settle();
        EXPECT_EQ(c.files.settings->llmConfig().activeProvider.isLocal(), k.activated);
        EXPECT_EQ(c.files.settings->correctionEnabled(), k.activated);
        if (!k.activated)
            continue;
        EXPECT_EQ(c.files.models->correction().activeModelId(), QStringLiteral("smollm2-135m"));
        if (k.meanwhile != Meanwhile::backAndForth)
            continue;
        // The step on screen shows what is stored: the switch on, the local provider, its model marked.
        auto *shown = qobject_cast<LLMCorrectionStepView *>(c.step());
        ASSERT_NE(shown, nullptr);
        EXPECT_TRUE(shown->enableCorrection());
        EXPECT_EQ(shown->selectedProviderType(), LLMProviderType::local);
        EXPECT_EQ(shown->selectedModelId(), std::optional<QString>(QStringLiteral("smollm2-135m")));
        c.shot(QStringLiteral("correction-rebuilt-step-download-ended-local-model-chosen"));
    }
}

// A step rebuilt (Back, then Continue) while the local model's download runs shows that
// choice as the step it replaced did: the switch on, the on-device models, the download's
// progress; once it ends, the stored local provider.
TEST(CorrectionStep, ARebuiltStepShowsTheRunningDownloadAndThenTheStoredLocalProvider)
{
    CorrectionStep c;
    QPointer<LLMCorrectionStepView> first = c.open();
    ASSERT_TRUE(startLocalDownload(c, first));
    click(c.button("back"));
    settle();
    c.state().goNext();
    ASSERT_TRUE(waitUntil([&] { return first.isNull(); }));
    settle();
    auto *shown = qobject_cast<LLMCorrectionStepView *>(c.step());
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->enableCorrection());
    EXPECT_TRUE(c.find<QAbstractButton>(QStringLiteral("correctionSwitch"))->isChecked());
    EXPECT_EQ(c.find<QComboBox>(QStringLiteral("providerPicker"))->currentText(), localLLMProviderTitle());
    EXPECT_FALSE(c.keyField()->isVisibleTo(c.window()));
    ModelRow *row = shown->findChild<LocalModelSection *>()->rows().at(0);
    EXPECT_TRUE(row->state().isDownloading);
    EXPECT_GT(row->state().downloadProgress, 0.3);
    EXPECT_TRUE(row->progressBar()->isVisibleTo(c.window()));
    screenshot(c.window(), QStringLiteral("correction-rebuilt-step-shows-the-running-download"));

    c.servers.releaseDownloads();
    ASSERT_TRUE(waitUntil([&] { return !c.files.models->correction().downloadState().isDownloading(); }));
    settle();
    EXPECT_TRUE(c.files.settings->llmConfig().activeProvider.isLocal());
    EXPECT_TRUE(c.files.settings->correctionEnabled());
    shown = qobject_cast<LLMCorrectionStepView *>(c.step());
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->enableCorrection());
    EXPECT_EQ(shown->selectedProviderType(), LLMProviderType::local);
    EXPECT_EQ(shown->selectedModelId(), std::optional<QString>(QStringLiteral("smollm2-135m")));
    c.shot(QStringLiteral("correction-rebuilt-step-shows-the-stored-local-provider"));
}

// Shortcut step

namespace {

struct ShortcutStep : WizardFixture {
    ShortcutSetupStepView *open()
    {
        WizardFixture::open();
        goTo(SetupStep::shortcutSetup);
        return qobject_cast<ShortcutSetupStepView *>(step());
    }
    QString status() { return find<QLabel>(QStringLiteral("status"))->text(); }
};

} // namespace

TEST(ShortcutStep, NoStoredKeyStoresRightAltAndTheEditorTakesTheFocus)
{
    ShortcutStep s;
    s.files.settings->setHotkeyKeyCode(-1);
    ShortcutSetupStepView *step = s.open();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(s.files.settings->hotkeyKeyCode(), 61);
    EXPECT_EQ(s.find<QLabel>(QStringLiteral("current"))->text(), QStringLiteral("Current: Right Alt"));
    EXPECT_EQ(s.status(), QStringLiteral("Press Right Alt to start dictating"));
    EXPECT_TRUE(s.state().requirements().hotkey);
    EXPECT_TRUE(s.button("continue")->isEnabled());
    EXPECT_GE(s.registrations, 1) << "the frame handed the hotkey over";
    ASSERT_TRUE(waitUntil([&] { return step->editor()->hasFocus(); }));
    s.shot(QStringLiteral("shortcut-waiting-for-dictation"));
}

TEST(ShortcutStep, RecordingAKeyStoresItAtOnce)
{
    ShortcutStep s;
    s.files.settings->setHotkeyKeyCode(55);
    ShortcutSetupStepView *step = s.open();
    EXPECT_EQ(s.find<QLabel>(QStringLiteral("current"))->text(), QStringLiteral("Current: Left Super"));
    QTest::mouseClick(step->recorder(), Qt::LeftButton);
    EXPECT_TRUE(step->isRecording());
    s.shot(QStringLiteral("shortcut-recorder-recording"));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Control, Qt::NoModifier, 0, 0xffe4, 0);
    QApplication::sendEvent(step->recorder(), &press);
    settle();
    EXPECT_EQ(s.files.settings->hotkeyKeyCode(), 62);
    EXPECT_FALSE(step->isRecording());
    EXPECT_EQ(s.find<QLabel>(QStringLiteral("current"))->text(), QStringLiteral("Current: Right Control"));
    EXPECT_EQ(s.status(), QStringLiteral("Press Right Control to start dictating"));
    s.shot(QStringLiteral("shortcut-recorder-done"));
}

TEST(ShortcutStep, TheStatusRowFollowsThePhaseAndTheLevel)
{
    ShortcutStep s;
    ShortcutSetupStepView *step = s.open();
    auto *level = s.find<AudioLevelIndicator>(QStringLiteral("audioLevel"));
    auto *phase = s.find<PhaseIndicator>(QStringLiteral("phaseIndicator"));
    EXPECT_FALSE(level->isVisible());
    auto *box = s.find<QPlainTextEdit>(QStringLiteral("tryItOut"));
    const QPoint boxAt = box->mapTo(step, QPoint(0, 0));

    s.recording.setPhase(RecordingPhase::Kind::recording);
    s.recording.setAudioLevel(0.5f);
    settle();
    EXPECT_EQ(s.status(), QStringLiteral("Recording... Release Right Alt when done"));
    EXPECT_TRUE(level->isVisible());
    EXPECT_EQ(box->mapTo(step, QPoint(0, 0)), boxAt) << "the page stays put as the meter shows";
    EXPECT_FLOAT_EQ(level->level(), 0.5f);
    EXPECT_TRUE(phase->showsRecordingDot());
    s.shot(QStringLiteral("shortcut-recording"));

    s.recording.setPhase(RecordingPhase::Kind::transcribing);
    settle();
    EXPECT_EQ(s.status(), QStringLiteral("Processing..."));
    EXPECT_TRUE(phase->showsSpinner());
    EXPECT_FALSE(level->isVisible());

    s.recording.setPhase(RecordingPhase::Kind::pasting);
    step->editor()->setPlainText(QStringLiteral("Hello from the wizard."));
    settle();
    EXPECT_EQ(s.status(), QStringLiteral("Done!"));
    s.shot(QStringLiteral("shortcut-try-it-out-result"));

    s.recording.setPhase(RecordingPhase(RecordingError::noAudioCaptured()));
    settle();
    EXPECT_EQ(s.status(), QStringLiteral("No audio was captured"));
    s.shot(QStringLiteral("shortcut-error"));
    // Ready again (the coordinator's reset, the key perhaps still held): the error stays.
    auto *error = s.find<ErrorCaption>(QStringLiteral("statusError"));
    s.recording.setPhase(RecordingPhase::Kind::ready);
    settle();
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QStringLiteral("No audio was captured"));
    // The next press clears it.
    s.recording.setPhase(RecordingPhase::Kind::recording);
    settle();
    EXPECT_FALSE(error->isVisible());
    EXPECT_EQ(s.status(), QStringLiteral("Recording... Release Right Alt when done"));
}

TEST(ShortcutStep, ALongErrorWrapsWholeInsideTheWindow)
{
    ShortcutStep s;
    s.open();
    const QString message =
        QStringLiteral("API error: HTTP 401: {\"error\": {\"message\": \"Incorrect API key provided: sk-bad. You "
                       "can find your API key at https://platform.openai.com/account/api-keys.\", \"type\": "
                       "\"invalid_request_error\", \"param\": null, \"code\": \"invalid_api_key\"}}");
    s.recording.setPhase(RecordingPhase(RecordingError::transcriptionFailed(message)));
    settle();
    auto *error = s.find<ErrorCaption>(QStringLiteral("statusError"));
    ASSERT_TRUE(error->isVisible());
    EXPECT_FALSE(s.find<QLabel>(QStringLiteral("status"))->isVisible()) << "one line of status, not two";
    EXPECT_GT(error->shownLines().size(), 1) << "wrapped, not cut at the window's edge";
    EXPECT_TRUE(shownWholeInView(error));
    const QRect place(error->mapTo(s.window(), QPoint()), error->size());
    EXPECT_TRUE(QRect(QPoint(), s.window()->size()).contains(place)) << "inside the window";
    s.shot(QStringLiteral("shortcut-try-it-out-long-error"));

    s.recording.setPhase(RecordingPhase::Kind::ready);
    settle();
    EXPECT_TRUE(error->isVisible()) << "it stays until the next press";
    s.recording.setPhase(RecordingPhase::Kind::recording);
    settle();
    EXPECT_FALSE(error->isVisible());
    EXPECT_TRUE(s.find<QLabel>(QStringLiteral("status"))->isVisible());
}
