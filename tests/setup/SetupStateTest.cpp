// The wizard's model: the speech-provider readiness test over a real settings file, model
// folders on disk and the session's real keyring; the step list, the moves and the model load.
#include "configuration/KeychainStore.h"
#include "setup/SetupFakes.h"
#include "setup/SetupState.h"
#include "setup/VendorEndpoints.h"
#include "setup/ShellFakes.h"
#include "statusui/ShellFixture.h"
#include "support/HeldSecretStore.h"
#include "support/async.h"

#include <map>

#include <QSignalSpy>
#include <QTimer>
#include <QUuid>
#include <gtest/gtest.h>

using namespace quillmere;
using quillmere::test::ShellFixture;

namespace {

// Gives each provider a fresh id, so two calls never describe the same one. The region stays empty
// unless a case is about it.
RemoteASRProvider remoteProvider(RemoteASRProviderType type, const QString &region = {})
{
    RemoteASRProvider p(QUuid::createUuid().toString(QUuid::WithoutBraces), QStringLiteral("Remote"), type);
    p.region = region;
    return p;
}

// Stores the provider and sets the active id in one mutation. The id is an argument of its own so
// that a case can make an id active that no stored provider has.
void activate(ShellFixture &f, const RemoteASRProvider &provider, const QString &activeId)
{
    f.settings->mutateASRConfig([&](ASRProviderConfig &c) {
        c.remoteProviders.append(provider);
        c.activeProvider = ActiveASRProvider::remote(activeId);
    });
}

// The readiness test as start-up awaits it.
bool configured(ShellFixture &f)
{
    return quillmere::test::runTask(SetupState::isASRConfigured(*f.settings, *f.models));
}

} // namespace

// A model on disk is not enough by itself: tiny is downloaded, but no provider was chosen, so the
// answer is false.
TEST(SetupStateIsASRConfigured, NoProviderIsNotConfigured)
{
    ShellFixture f;
    f.markWhisperDownloaded(QStringLiteral("tiny"));
    f.build();
    EXPECT_FALSE(configured(f));
}

TEST(SetupStateIsASRConfigured, LocalNeedsItsActiveModelOnDisk)
{
    struct Case {
        const char *name;
        const char *downloaded; // variant folder made before the launch, or none
        const char *storedActive;
        bool expected;
    };
    // The last two rows differ only in the folder on disk. With whisper-base stored and base
    // downloaded the id stands; with only tiny downloaded the launch settles on a model that is
    // there, so speech still counts as configured. In the second row nothing is on disk to fall
    // back on.
    const Case cases[] = {
        {"nothing downloaded, no active id", nullptr, nullptr, false},
        {"stored id whose model is not on disk", nullptr, "whisper-base", false},
        {"active model downloaded", "base", "whisper-base", true},
        {"stored id gone, another model downloaded (refresh picks it)", "tiny", "whisper-base", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShellFixture f;
        // Written before build(), so the launch finds the id as an earlier session left it. A null
        // leaves the key unset, which is not the same as storing an empty id.
        if (c.storedActive)
            f.defaults.setString(ModelsFeature::kActiveTranscriptionModelKey, QString::fromUtf8(c.storedActive));
        if (c.downloaded)
            f.markWhisperDownloaded(QString::fromUtf8(c.downloaded));
        f.build();
        f.settings->setActiveASRProvider(ActiveASRProvider::local());
        EXPECT_EQ(configured(f), c.expected);
    }
}

TEST(SetupStateIsASRConfigured, LocalDoesNotCareWhetherTheModelIsLoaded)
{
    ShellFixture f;
    f.markWhisperDownloaded(QStringLiteral("tiny"));
    f.build();
    f.settings->setActiveASRProvider(ActiveASRProvider::local());
    // Guards the premise: if a model were already loaded, the expectation below would say nothing
    // about an unloaded one.
    ASSERT_FALSE(f.models->transcription().loadedInstance());
    EXPECT_TRUE(configured(f));
}

TEST(SetupStateIsASRConfigured, RemoteNeedsAStoredKeyAndForAzureARegion)
{
    // The keys of this test go to the session's real keyring, so without one it is skipped and not
    // failed.
    if (!quillmere::test::keyringAvailable())
        GTEST_SKIP() << "needs the session keyring that scripts/test starts";
    struct Case {
        const char *name;
        RemoteASRProviderType type;
        const char *region;
        const char *key;
        bool activeIdKnown;
        bool expected;
    };
    // The region counts for Azure alone: OpenAI passes with an empty one, while Azure with a key
    // and an empty region does not. In the last row a key is stored, but "missing" is the active
    // id and belongs to no provider, so the key does not help.
    const Case cases[] = {
        {"openai with a key", RemoteASRProviderType::openai, "", "sk-test", true, true},
        {"openai without a key", RemoteASRProviderType::openai, "", nullptr, true, false},
        {"azure with a key and a region", RemoteASRProviderType::azure, "westeurope", "k", true, true},
        {"azure with a key, no region", RemoteASRProviderType::azure, "", "k", true, false},
        {"active id names no provider", RemoteASRProviderType::openai, "", "sk-test", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShellFixture f;
        const RemoteASRProvider provider = remoteProvider(c.type, QString::fromUtf8(c.region));
        if (c.key)
            provider.storeAPIKey(QString::fromUtf8(c.key));
        activate(f, provider, c.activeIdKnown ? provider.id : QStringLiteral("missing"));
        EXPECT_EQ(configured(f), c.expected);
        // Asking for readiness must leave the settings as they were: the provider that activate()
        // appended is still the only one, even when the active id names none.
        const bool defaultsUntouched = f.settings->asrConfig().remoteProviders.size() == 1;
        EXPECT_TRUE(defaultsUntouched);
        // The keyring outlives the fixture, so each case takes its own key out again. The checks
        // above are EXPECT, which does not return from the test, so this line is reached after a
        // mismatch too.
        KeychainStore::remove(provider.keychainAccount());
    }
}

// The step list, the moves between steps and the model load between them.
namespace {

using quillmere::test::Gate;
using quillmere::test::GatedWhisperLoader;
using quillmere::test::ScriptedPlatform;
using Steps = QList<SetupStep>;

// The full list in enum order, welcome at index 0 and ready at index 6. The tests below compare
// lists with it and walk the steps by it.
const Steps kFirstRun{SetupStep::welcome,       SetupStep::accessibility, SetupStep::microphone,
                      SetupStep::speechRecognition, SetupStep::llmCorrection, SetupStep::shortcutSetup,
                      SetupStep::ready};

// Settings and models over temp files with a scripted desktop and sound server.
struct StateFixture {
    ShellFixture files;
    ScriptedPlatform desk;

    // Meets the speech requirement with the on-device provider and a downloaded model.
    void configureLocalSpeech()
    {
        // The order matters: the model folder has to exist before build() launches over it, and
        // the provider is chosen on the settings that are in place after build().
        files.markWhisperDownloaded(QStringLiteral("tiny"));
        files.build();
        files.settings->setActiveASRProvider(ActiveASRProvider::local());
    }
    // The state works on the settings and models it is given here, so call this after build() or
    // after replacing the models, and end the state before either is replaced again. Tests declare
    // the state after the fixture, so it is destroyed first.
    std::unique_ptr<SetupState> state()
    {
        return std::make_unique<SetupState>(*files.settings, *files.models, desk.platform);
    }
};

} // namespace

TEST(SetupStateSteps, RawValuesAndCaseOrder)
{
    EXPECT_EQ(allSetupSteps(), kFirstRun);
    // Pins each raw value from 0 to 6 to its step. The neighbours -1 and 7 must give no step, not
    // a cast to a value outside the enum.
    for (int raw = 0; raw <= 6; ++raw)
        EXPECT_EQ(setupStepFromRaw(raw), static_cast<SetupStep>(raw));
    EXPECT_EQ(setupStepFromRaw(-1), std::nullopt);
    EXPECT_EQ(setupStepFromRaw(7), std::nullopt);
}

TEST(SetupStateSteps, ListFollowsTheFourRequirements)
{
    struct Case {
        const char *name;
        RequirementsStatus met; // accessibility, microphone, asrConfigured, hotkey
        Steps expected;
    };
    // The full list appears when access, microphone and speech are all unmet, whatever the hotkey,
    // or when the fifth value, speech never set up, is true. Otherwise only unmet steps are
    // listed, with ready at the end: {true, false, false, false} has access, so it gives
    // microphone, speech, shortcut and ready, without welcome or correction. Rows with four values
    // leave the fifth at its default.
    const Case cases[] = {
        {"nothing met", {false, false, false, false}, kFirstRun},
        {"first run even with a hotkey", {false, false, false, true}, kFirstRun},
        {"only the hotkey missing", {true, true, true, false}, {SetupStep::shortcutSetup, SetupStep::ready}},
        {"nothing missing", {true, true, true, true}, {SetupStep::ready}},
        {"both permissions missing", {false, false, true, true},
         {SetupStep::accessibility, SetupStep::microphone, SetupStep::ready}},
        {"speech missing only", {true, true, false, true}, {SetupStep::speechRecognition, SetupStep::ready}},
        {"accessibility and hotkey missing", {false, true, true, false},
         {SetupStep::accessibility, SetupStep::shortcutSetup, SetupStep::ready}},
        {"microphone and speech missing", {true, false, false, true},
         {SetupStep::microphone, SetupStep::speechRecognition, SetupStep::ready}},
        {"all but accessibility missing", {true, false, false, false},
         {SetupStep::microphone, SetupStep::speechRecognition, SetupStep::shortcutSetup, SetupStep::ready}},
        // A Linux desktop has input access and a microphone from the start: speech never set
        // up marks the first run.
        {"speech never set up, with access and microphone", {true, true, false, true, true}, kFirstRun},
        {"speech never set up, hotkey cleared", {true, true, false, false, true}, kFirstRun},
    };
    // The rule needs nothing but the record, so the table runs without settings, models or a
    // desktop.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SetupState::computeSteps(c.met), c.expected);
    }
}

TEST(SetupStateSteps, ConstructionEvaluatesThePlatformAndStartsOnTheFirstStep)
{
    // What the settings hold of speech recognition: nothing; the on-device provider with its
    // model; the on-device provider whose model folder is gone; a stored OpenAI provider, none
    // active.
    enum class Speech { nothing, onDevice, onDeviceModelGone, storedNotActive };
    struct Case {
        const char *name;
        bool inputAccess, defaultInput;
        Speech speech;
        qint64 hotkey;
        RequirementsStatus expected;
        SetupStep first;
        qsizetype count;
    };
    // Hotkey codes 0 and 61 both count as set and -1 as cleared. The count includes ready: with
    // only the hotkey cleared the list is shortcut and ready, so 2. The Linux fresh install has
    // access and a microphone but no trace of speech, so its fifth value is true and it gets all 7
    // steps.
    const Case cases[] = {
        {"fresh install", false, false, Speech::nothing, 61, {false, false, false, true, true}, SetupStep::welcome, 7},
        {"fresh install on a Linux desktop", true, true, Speech::nothing, 61, {true, true, false, true, true},
         SetupStep::welcome, 7},
        {"only the hotkey cleared", true, true, Speech::onDevice, -1, {true, true, true, false},
         SetupStep::shortcutSetup, 2},
        {"hotkey code 0 counts as set", true, true, Speech::onDevice, 0, {true, true, true, true}, SetupStep::ready, 1},
        {"no default input", true, false, Speech::onDevice, 61, {true, false, true, true}, SetupStep::microphone, 2},
        {"no input access", false, true, Speech::onDevice, 61, {false, true, true, true}, SetupStep::accessibility, 2},
        {"speech set up once, its model gone since", true, true, Speech::onDeviceModelGone, 61,
         {true, true, false, true}, SetupStep::speechRecognition, 2},
        {"speech set up once, a provider kept but none active", true, true, Speech::storedNotActive, 61,
         {true, true, false, true}, SetupStep::speechRecognition, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StateFixture f;
        if (c.speech == Speech::onDevice)
            f.configureLocalSpeech();
        // The provider is chosen but no model folder is made. That choice is enough for speech to
        // count as set up once, so the wizard opens at the speech step and not at welcome.
        if (c.speech == Speech::onDeviceModelGone)
            f.files.settings->setActiveASRProvider(ActiveASRProvider::local());
        // A provider that is stored but not active also counts as a trace of an earlier setup:
        // speech is unmet, yet this is no first run.
        if (c.speech == Speech::storedNotActive)
            f.files.settings->mutateASRConfig(
                [](ASRProviderConfig &config) { config.remoteProviders.append(remoteProvider(RemoteASRProviderType::openai)); });
        // Comes after configureLocalSpeech(), which calls build(), and before state(), because the
        // checks below read what the constructor evaluated, with no refresh in between.
        f.files.settings->setHotkeyKeyCode(c.hotkey);
        f.desk.desktop->inputAccess = c.inputAccess;
        f.desk.audio->defaultInput = c.defaultInput;
        auto state = f.state();
        EXPECT_EQ(state->requirements(), c.expected);
        EXPECT_EQ(state->currentStep(), c.first);
        EXPECT_EQ(state->stepsToShow().size(), c.count);
        EXPECT_EQ(state->stepsToShow().last(), SetupStep::ready);
        EXPECT_TRUE(state->isFirstStep());
        EXPECT_EQ(state->currentIndex(), 0);
        EXPECT_FALSE(state->isSettingUp());
    }
}

// Leaving the wizard early must not shorten it next time. Access and microphone are granted here,
// so it is only the speech setup that never happened that keeps the full list.
TEST(SetupStateSteps, AFirstRunLeftBeforeSpeechWasSetUpShowsEveryStepAtTheNextStart)
{
    StateFixture f;
    f.desk.grantAll();
    {
        // Scoped so that the first state is gone before build() starts the settings and models
        // over.
        auto first = f.state();
        ASSERT_EQ(first->stepsToShow(), kFirstRun);
        // As far as the user got: a microphone picked, OpenAI looked at on the speech step.
        f.files.settings->setSelectedDeviceID(QStringLiteral("fifo_mic"));
        // Storing "none" as the active provider writes a speech setting without setting speech up,
        // so it must not end the first run.
        f.files.settings->setActiveASRProvider(ActiveASRProvider::none());
    }
    f.files.build(); // the next start, with the hotkey stored by the first one
    // Shows that the second start read stored defaults, so the full list below cannot come from
    // the defaults being fresh.
    ASSERT_FALSE(f.files.settings->startedWithFreshDefaults());
    auto next = f.state();
    EXPECT_EQ(next->stepsToShow(), kFirstRun);
    EXPECT_EQ(next->currentStep(), SetupStep::welcome);
}

// Walks the full list twice, once with nothing granted and once with everything granted. Welcome,
// correction and ready have no requirement and let the user on in both passes; the other four
// depend on their own.
TEST(SetupStateSteps, CanProceedAsksForTheStepsOwnRequirement)
{
    // step: (with nothing granted, with everything granted)
    std::map<SetupStep, std::pair<bool, bool>> expected{
        {SetupStep::welcome, {true, true}},        {SetupStep::accessibility, {false, true}},
        {SetupStep::microphone, {false, true}},    {SetupStep::speechRecognition, {false, true}},
        {SetupStep::llmCorrection, {true, true}},  {SetupStep::shortcutSetup, {false, true}},
        {SetupStep::ready, {true, true}},
    };
    for (const bool granted : {false, true}) {
        SCOPED_TRACE(granted ? "granted while the wizard is open" : "nothing granted");
        StateFixture f;
        f.files.markWhisperDownloaded(QStringLiteral("tiny"));
        f.files.build();
        // Clears the hotkey before the state is built, so that the shortcut step also has an unmet
        // requirement in the first pass.
        f.files.settings->setHotkeyKeyCode(-1);
        auto state = f.state(); // first run: every step is listed
        ASSERT_EQ(state->stepsToShow(), kFirstRun);
        // Granted only after construction, because the list is settled there: with all of this met
        // beforehand it would hold ready alone, and the walk below could not visit the other
        // steps.
        if (granted) {
            f.desk.grantAll();
            f.files.settings->setActiveASRProvider(ActiveASRProvider::local());
            f.files.settings->setHotkeyKeyCode(61);
        }
        for (SetupStep step : kFirstRun) {
            SCOPED_TRACE(int(step));
            ASSERT_EQ(state->currentStep(), step);
            state->refreshRequirements();
            EXPECT_EQ(state->canProceed(), granted ? expected[step].second : expected[step].first);
            // goNext() does not ask canProceed(), so the walk goes on past unmet steps. The call
            // on ready, the last step, has no effect.
            state->goNext();
        }
    }
}

TEST(SetupStateSteps, RefreshPublishesTheNewRecordAndKeepsTheList)
{
    StateFixture f;
    auto state = f.state();
    int published = 0;
    // Connected before the first move, so the count of 1 after the first refresh also shows that
    // goNext() publishes no requirements.
    QObject::connect(state.get(), &SetupState::requirementsChanged, [&] { ++published; });
    state->goNext();
    ASSERT_EQ(state->currentStep(), SetupStep::accessibility);
    EXPECT_FALSE(state->canProceed());

    state->refreshRequirements();
    EXPECT_EQ(published, 1) << "one publication even when nothing changed";

    f.desk.desktop->inputAccess = true;
    f.desk.audio->defaultInput = true;
    state->refreshRequirements();
    EXPECT_TRUE(state->canProceed());
    EXPECT_TRUE(state->requirements().microphone);
    EXPECT_EQ(state->stepsToShow(), kFirstRun) << "a met requirement keeps its step";

    // A requirement can be lost as well as met. This third refresh publishes the loss and brings
    // the count to 3, and the list again stays as it was.
    f.files.settings->setHotkeyKeyCode(-1);
    state->refreshRequirements();
    EXPECT_FALSE(state->requirements().hotkey);
    EXPECT_EQ(state->stepsToShow(), kFirstRun);
    EXPECT_EQ(published, 3);
}

TEST(SetupStateSteps, MovesStopAtBothEnds)
{
    StateFixture f;
    auto state = f.state();
    int moves = 0;
    QObject::connect(state.get(), &SetupState::currentStepChanged, [&] { ++moves; });
    // On the first step there is nowhere to go back to, so neither the step nor the signal count
    // changes.
    state->goBack();
    EXPECT_EQ(state->currentStep(), SetupStep::welcome);
    EXPECT_EQ(moves, 0);
    // Six moves lead from welcome at index 0 to ready at index 6. The seventh, below, is refused
    // without a signal, so the count stays at 6.
    for (int i = 0; i < 6; ++i)
        state->goNext();
    EXPECT_EQ(state->currentStep(), SetupStep::ready);
    EXPECT_EQ(state->currentIndex(), 6);
    EXPECT_FALSE(state->isFirstStep());
    state->goNext();
    EXPECT_EQ(state->currentStep(), SetupStep::ready);
    EXPECT_EQ(moves, 6);
    state->goBack();
    EXPECT_EQ(state->currentStep(), SetupStep::shortcutSetup);
    EXPECT_EQ(state->currentIndex(), 5);
}

TEST(SetupStateSteps, NeedsModelLoadOnlyWhereAStepConfiguredAnOnDeviceModel)
{
    struct Case {
        const char *name;
        SetupStep step;
        bool localSpeech, correctionOn;
        ActiveLLMProvider correction;
        bool expected;
    };
    // Each step answers for its own provider: the speech step ignores a local correction model,
    // and the correction step ignores local speech. Correction needs both the switch on and the
    // local provider. No row downloads a model, so the answer comes from the step and the settings
    // and not from the disk.
    const Case cases[] = {
        {"speech step, local speech", SetupStep::speechRecognition, true, false, ActiveLLMProvider::none(), true},
        {"speech step, no speech provider", SetupStep::speechRecognition, false, true, ActiveLLMProvider::local(), false},
        {"correction step, local and on", SetupStep::llmCorrection, false, true, ActiveLLMProvider::local(), true},
        {"correction step, local but off", SetupStep::llmCorrection, true, false, ActiveLLMProvider::local(), false},
        {"correction step, remote", SetupStep::llmCorrection, true, true, ActiveLLMProvider::remote("x"), false},
        {"welcome", SetupStep::welcome, true, true, ActiveLLMProvider::local(), false},
        {"shortcut", SetupStep::shortcutSetup, true, true, ActiveLLMProvider::local(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StateFixture f;
        auto state = f.state();
        f.files.settings->setActiveASRProvider(c.localSpeech ? ActiveASRProvider::local() : ActiveASRProvider::none());
        f.files.settings->setCorrectionEnabled(c.correctionOn);
        f.files.settings->mutateLLMConfig([&](LLMProviderConfig &config) { config.activeProvider = c.correction; });
        // Nothing is granted in this fixture, so the list is the full one and contains the wanted
        // step. With a list that lacked it, goNext() would stop at ready and this loop would never
        // end.
        while (state->currentStep() != c.step)
            state->goNext();
        EXPECT_EQ(state->needsModelLoad(), c.expected);
    }
}

TEST(SetupStatePrepare, LoadsTheSpeechModelWithTheBusyFlagRaisedAndSurvivesAFailure)
{
    StateFixture f;
    f.files.markWhisperDownloaded(QStringLiteral("tiny"));
    Gate gate;
    auto loader = std::make_shared<GatedWhisperLoader>(gate);
    // Replaced before state() is called, so that the state works on this feature and its loader,
    // which holds the load until the gate opens. The model folder was made beforehand.
    f.files.models = std::make_unique<ModelsFeature>(f.files.modelsBase(), f.files.defaults,
                                                     quillmere::test::smallRegistry(), loader);
    auto state = f.state();
    // Three moves from welcome: accessibility, microphone, speech recognition.
    state->goNext();
    state->goNext();
    state->goNext();
    ASSERT_EQ(state->currentStep(), SetupStep::speechRecognition);
    f.files.settings->setActiveASRProvider(ActiveASRProvider::local());
    ASSERT_TRUE(state->needsModelLoad());

    // Records the flag's value at each signal, so the final comparison proves both the order and
    // that there were exactly two changes.
    QList<bool> busy;
    QObject::connect(state.get(), &SetupState::isSettingUpChanged, [&] { busy << state->isSettingUp(); });
    // The work starts with this call, not when the task is awaited: the busy flag and the loading
    // state are checked before runTask() gets the task.
    auto prepare = state->prepareForNextStep();
    EXPECT_TRUE(state->isSettingUp());
    EXPECT_TRUE(f.files.models->transcription().loadingState().isLoading());
    // Opened before the wait, because runTask() could not finish while the load is held.
    gate.open();
    quillmere::test::runTask(std::move(prepare));
    EXPECT_EQ(loader->loads, 1);
    // The flag has to drop after a failed load as well, or the wizard would stay busy with no way
    // on.
    EXPECT_FALSE(state->isSettingUp());
    EXPECT_TRUE(f.files.models->transcription().loadingState().isFailed()) << "the failure stays in the repository";
    EXPECT_EQ(busy, (QList<bool>{true, false}));
    EXPECT_EQ(state->currentStep(), SetupStep::speechRecognition) << "the frame moves on, not the state";
}

// The state stands on welcome, where no model is due, so the busy flag must not flicker: even a
// quick true and false would count as 2 changes.
TEST(SetupStatePrepare, DoesNothingWithoutAModelToLoad)
{
    StateFixture f;
    auto state = f.state();
    int changes = 0;
    QObject::connect(state.get(), &SetupState::isSettingUpChanged, [&] { ++changes; });
    quillmere::test::runTask(state->prepareForNextStep());
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(f.files.models->transcription().loadingState().isIdle());
}

// The test hook that points the wizard at fakes takes loopback origins only: the keys the
// user types go to that server.
TEST(VendorEndpointsFromEnvironment, OnlyALoopbackOriginReplacesTheVendors)
{
    const VendorEndpoints vendors = VendorEndpoints::vendors();
    struct Case {
        const char *value;
        bool replaced;
    };
    // Accepted are http and https with a loopback host, by name or by address in IPv4 or IPv6,
    // with or without a port and with at most a trailing slash. An origin has no user part and no
    // path, so those rows are refused even on a loopback host, as are other schemes and a value
    // with no scheme.
    const Case cases[] = {
        {"", false},
        {"http://127.0.0.1:8080", true},
        {"http://127.0.0.1:8080/", true},
        {"http://localhost:9", true},
        {"http://[::1]:9", true},
        {"https://127.0.0.2", true},
        {"http://example.com", false},
        {"https://10.0.0.1:443", false},
        {"http://user@127.0.0.1:9", false},
        {"http://127.0.0.1:9/elsewhere", false},
        {"file:///tmp", false},
        {"127.0.0.1:9", false},
    };
    for (const Case &c : cases) {
        // The variable is read at each fromEnvironment() call, so one process can go through all
        // the rows.
        qputenv("QUILLMERE_TEST_VENDOR_URL", c.value);
        const VendorEndpoints e = VendorEndpoints::fromEnvironment();
        if (c.replaced) {
            // Drops a trailing slash before the paths are added: the value ending in "8080/" is
            // expected to give "8080/v1" and not "8080//v1".
            const QString origin = QString::fromLatin1(c.value).chopped(QString::fromLatin1(c.value).endsWith('/') ? 1 : 0);
            EXPECT_EQ(e.openAITranscription, origin + QStringLiteral("/v1/audio/transcriptions")) << c.value;
            EXPECT_EQ(e.openAI, origin + QStringLiteral("/v1")) << c.value;
            EXPECT_EQ(e.anthropic, origin + QStringLiteral("/v1")) << c.value;
        } else {
            // A refused value leaves all three vendor endpoints in place, never a mix of vendor
            // and override.
            EXPECT_EQ(e.openAITranscription, vendors.openAITranscription) << c.value;
            EXPECT_EQ(e.openAI, vendors.openAI) << c.value;
            EXPECT_EQ(e.anthropic, vendors.anthropic) << c.value;
        }
    }
    // The environment belongs to the whole process, so the last row's value would otherwise reach
    // tests that run later.
    qunsetenv("QUILLMERE_TEST_VENDOR_URL");
}

// The keyring waits on its unlock prompt while the wizard's state is built and refreshed: the
// main loop runs on meanwhile, and the answer is published once it comes.
TEST(SetupStateSteps, AKeyringThatWaitsHoldsUpNeitherTheStateNorTheLoop)
{
    auto held = std::make_shared<quillmere::test::HeldSecretStore>();
    // In place before the fixture and the state, so the very first read of the key meets the held
    // store. Being declared earlier, it is also taken down after them.
    ScopedKeychainBackend backend(held);
    StateFixture f;
    f.desk.grantAll();
    const RemoteASRProvider provider = remoteProvider(RemoteASRProviderType::openai);
    // Writing is not held back, only the answer to a read is, so the key can be put in place
    // before anything waits.
    held->store(KeychainStore::service, provider.keychainAccount(), "sk-held");
    activate(f.files, provider, provider.id);

    // Returns although the key cannot be read yet; a constructor that waited for the keyring would
    // hang here, since release() comes further down.
    auto state = f.state();
    // Attached after construction, so it counts only what follows: 1 for the refresh below and 2
    // once the answer arrives.
    QSignalSpy published(state.get(), &SetupState::requirementsChanged);
    ASSERT_TRUE(quillmere::test::waitUntil([&] { return held->waiting() == 1; })) << "asked off the main thread";
    EXPECT_FALSE(state->requirements().asrConfigured) << "not known yet";
    // A 10 ms timer fires only while the main thread's event loop turns, so three ticks show that
    // the waiting read does not block it.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    ASSERT_TRUE(quillmere::test::waitUntil([&] { return ticks >= 3; })) << "the main loop runs";
    state->refreshRequirements(); // a step's refresh while the keyring waits
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(held->waiting(), 1) << "one read of the key at a time";

    held->release();
    ASSERT_TRUE(quillmere::test::waitUntil([&] { return state->requirements().asrConfigured; }));
    EXPECT_EQ(published.count(), 2) << "the answer is published";
    EXPECT_EQ(held->answered(), 1);
    // Checked straight after the refresh with no wait: the known answer must not fall back to "not
    // known yet", and the count of answers stays at 1 because the key is not read again.
    state->refreshRequirements();
    EXPECT_TRUE(state->requirements().asrConfigured) << "known from then on";
    EXPECT_EQ(held->answered(), 1);
}
