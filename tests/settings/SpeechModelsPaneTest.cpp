// The Speech Models pane and its sheets as a user drives them, over real settings and
// models stores, the session keyring, a fake model hub and a fake OpenAI server.
#include "models/ModelsFeature.h"
#include "ListingServers.h"
#include "PaneFixture.h"
#include "models/FakeHub.h"
#include "providers/FakeHttpServer.h"
#include "providers/ModelFixtures.h"
#include "ui/ModelRow.h"
#include "settings/SpeechModelsSettingsView.h"
#include "ui/BusyIndicator.h"
#include "ui/ErrorCaption.h"

#include "support/Gate.h"
#include "platform/x11/LibsecretStore.h"
#include "support/HeldSecretStore.h"
#include "support/PrivateKeyringBus.h"
#include "support/MemorySecretStore.h"
#include <QCoro/QCoroSignal>
#include <QSignalSpy>
#include <QLabel>
#include <QUuid>
#include <QProgressBar>
#include <QTimer>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// Drives the speech models pane and its sheets by clicks and keystrokes, then checks what the
// widgets show, what the settings hold and what the fake servers received. SpeechPane builds the
// pane over a models store whose loader is a GatedWhisperLoader, so a test decides when a load
// ends and whether it fails. Outcomes that arrive later are polled with waitUntil or a settling
// helper, and the end of a sheet is seen by a QPointer turning null. Tests whose keyring reads
// hang or fail install their own backend before building the pane, because its rows read keys as
// soon as they appear.
const std::string kTranscriptionModels =
    R"({"object":"list","data":[{"id":"gpt-4o-mini-transcribe"},{"id":"whisper-1"},{"id":"gpt-4o"},{"id":"gpt-4o-transcribe"}]})";

// Loads a counting engine once the test opens the gate (or at once when open).
class GatedWhisperLoader final : public ModelLoader<WhisperModelSpec, LoadedWhisperModel> {
public:
    // Counts the call before waiting, so a held load is already visible in loads. failure is
    // looked at after the gate, which means a test may still set it while the load is held. On
    // success the result carries the variant of the requested spec.
    QCoro::Task<std::shared_ptr<LoadedWhisperModel>> load(WhisperModelSpec spec, QString) override
    {
        ++loads;
        if (!open) {
            co_await gate.wait();
        }
        if (failure)
            throw engine::Error(*failure);
        co_return std::make_shared<LoadedWhisperModel>(std::make_unique<CountingWhisperEngine>(), spec.variant);
    }
    // Finishes at once and merely counts, so a test can tell a second unload from none by
    // comparing unloads before and after a click.
    QCoro::Task<> unload(std::shared_ptr<LoadedWhisperModel>) override
    {
        ++unloads;
        co_return;
    }
    // Sets open before the gate is opened: a resumed load may lead straight to another one, which
    // would otherwise find open still false and wait again. The settle afterwards lets whatever
    // hangs on the finished load run before the test goes on.
    void release()
    {
        open = true;
        gate.open();
        settle();
    }

    Gate gate;
    // Loads finish without waiting unless a test sets this to false before the step that triggers
    // the load; changing it later does not hold a load that has already passed the check.
    bool open = true;
    std::optional<std::string> failure; // when set, every load fails with it
    int loads = 0;
    int unloads = 0;
};

struct SpeechPane : PaneFixture {
    // Shared on purpose: the models store gets one share in the constructor, and the test keeps
    // this one to hold, fail and count loads from outside.
    std::shared_ptr<GatedWhisperLoader> loader = std::make_shared<GatedWhisperLoader>();
    std::unique_ptr<SpeechModelsSettingsView> pane;

    // downloaded: variants whose model folders exist before the pane is built.
    explicit SpeechPane(QStringList downloaded = {})
    {
        // The model folders are written before the new ModelsFeature is constructed, so that it
        // finds them when it first looks at the disk and no refresh is needed.
        for (const QString &variant : downloaded)
            markWhisperDownloaded(variant);
        // The base fixture already made a ModelsFeature. It is dropped first because a plain
        // assignment would build the new one while the old one still lives, with two of them over
        // the same base directory and defaults.
        models.reset();
        models = std::make_unique<ModelsFeature>(modelsBase(), defaults, smallRegistry(), loader);
        pane = std::make_unique<SpeechModelsSettingsView>(*settings, *models, platform);
        pane->resize(440, 420);
        pane->show();
        settle();
    }
    // The pane refers to the settings and models held by the base fixture and to what the loader
    // produces, so it is taken down in the destructor body, ahead of the members and the base.
    ~SpeechPane() { pane.reset(); }

    WhisperModelRepository &repo() { return models->transcription(); }
    // Stores the key before the provider enters the settings, because the row built for it reads
    // the keyring right away and would find nothing. The id is "id-" plus the name, so "Work" is
    // found later as the row "id-Work". An empty key skips the write and leaves a provider without
    // a stored key, while its account is still noted in accountsUsed.
    RemoteASRProvider addStoredProvider(const QString &name, RemoteASRProviderType type, const QString &endpoint,
                                        const QString &model, const QString &key)
    {
        RemoteASRProvider provider(QStringLiteral("id-") + name, name, type);
        provider.endpoint = endpoint;
        provider.model = model;
        if (!key.isEmpty())
            storeKey(key, provider.keychainAccount());
        accountsUsed.append(provider.keychainAccount());
        settings->mutateASRConfig([&](ASRProviderConfig &c) { c.remoteProviders.append(provider); });
        return provider;
    }
    // Null when no add sheet is open, since a dynamic_cast of a null pointer stays null; tests
    // assert on that before using it.
    RemoteProviderSheet *addSheet() { return dynamic_cast<RemoteProviderSheet *>(pane->addSheet()); }
    // The edit sheet once it has read its stored key.
    RemoteProviderSheet *editSheet()
    {
        auto *sheet = dynamic_cast<RemoteProviderSheet *>(pane->providerSheet());
        // Waits for the key but does not check the outcome. Tests that look at the sheet while the
        // keyring has not answered take providerSheet() directly, as this call would wait for the
        // very answer they hold back.
        keyRead(sheet);
        return sheet;
    }
    // The local and the remote edit sheet share the slot behind providerSheet(); the cast tells
    // them apart, so this is null while a remote provider is being edited.
    LocalModelSheet *localSheet() { return dynamic_cast<LocalModelSheet *>(pane->providerSheet()); }
};

} // namespace

// With no model on disk the local provider cannot be activated, so its status button is disabled
// and dimmed. Its edit button has to keep working all the same, because the sheet behind it is
// where a model is downloaded.
TEST(SpeechModelsPane, NoProvidersListsTheLocalRowAndTheHint)
{
    SpeechPane f;
    ProviderRow *local = f.pane->row(QStringLiteral("local"));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->state().name, QStringLiteral("Local (on-device)"));
    EXPECT_EQ(local->state().subtitle, QStringLiteral("No model downloaded"));
    EXPECT_FALSE(local->statusButton()->isEnabled());
    EXPECT_DOUBLE_EQ(local->statusButton()->symbolOpacity(), 0.4);
    // The local provider cannot be removed, so its row has no delete button at all instead of a
    // disabled one.
    EXPECT_EQ(local->deleteButton(), nullptr);
    EXPECT_TRUE(child<QLabel>(f.pane.get(), QStringLiteral("emptyHint"))->isVisible());
    EXPECT_EQ(child<QLabel>(f.pane.get(), QStringLiteral("paneTitle"))->text(), QStringLiteral("Speech Recognition"));
    ASSERT_NE(addMenuAction(*f.pane, QStringLiteral("OpenAI")), nullptr);
    EXPECT_TRUE(addMenuAction(*f.pane, QStringLiteral("OpenAI"))->isEnabled());
    ASSERT_NE(addMenuAction(*f.pane, QStringLiteral("Azure Speech")), nullptr);
    EXPECT_FALSE(addMenuAction(*f.pane, QStringLiteral("Azure Speech"))->isEnabled()) << "Azure is offered disabled";
    screenshot(f.pane.get(), QStringLiteral("speech-models-no-providers"));

    // The edit button still opens the local sheet.
    click(local->editButton());
    ASSERT_NE(f.localSheet(), nullptr);
    EXPECT_EQ(f.pane->selectedProvider(), ProviderSelection::local());
}

// Runs one chain of provider changes: local with its load held, the load finishing, local again,
// then remote twice. Each stage starts from the state the previous one left, so the stages cannot
// be reordered or cut out singly without changing what the counters and row texts mean.
TEST(SpeechModelsPane, ActivatingLocalLoadsTheModelAndARemoteOneUnloadsIt)
{
    REQUIRE_KEYRING();
    SpeechPane f({QStringLiteral("tiny")});
    f.addStoredProvider(QStringLiteral("Work"), RemoteASRProviderType::openai,
                        QStringLiteral("https://api.openai.com/v1/audio/transcriptions"), QStringLiteral("whisper-1"),
                        QStringLiteral("sk-work"));
    ProviderRow *local = f.pane->row(QStringLiteral("local"));
    ProviderRow *work = f.pane->row(QStringLiteral("id-Work"));
    // These two pointers are used until the pane is reset near the end, so the test also relies on
    // the pane updating its rows in place when the active provider changes, not building new ones.
    ASSERT_TRUE(local && work);
    EXPECT_EQ(local->state().subtitle, QStringLiteral("Whisper Tiny")) << "the active model's name";
    EXPECT_EQ(settledSubtitle(*f.pane, QStringLiteral("id-Work")), QStringLiteral("OpenAI \u00B7 Configured"));
    EXPECT_FALSE(child<QLabel>(f.pane.get(), QStringLiteral("emptyHint"))->isVisible());

    // Closed before the click, so that the load is still pending while the spinner, the "Loading
    // model..." text and the disabled rows are checked. With the gate open the load could be over
    // before the first check.
    f.loader->open = false;
    click(local->statusButton());
    EXPECT_TRUE(f.settings->asrConfig().activeProvider.isLocal()) << "active at once";
    EXPECT_TRUE(f.pane->isSettingUp());
    EXPECT_TRUE(local->state().isLoading);
    EXPECT_TRUE(local->spinner()->isVisible());
    EXPECT_EQ(local->state().subtitle, QStringLiteral("Loading model..."));
    EXPECT_FALSE(work->statusButton()->isEnabled()) << "every row is disabled while it loads";
    EXPECT_FALSE(work->editButton()->isEnabled());
    screenshot(f.pane.get(), QStringLiteral("speech-models-local-active-loading"));
    // Called directly because the row's button is disabled by now: a click would be swallowed by
    // the widget and would not reach the pane's own guard against a second activation.
    f.pane->activateRemoteProvider(QStringLiteral("id-Work"));
    EXPECT_TRUE(f.settings->asrConfig().activeProvider.isLocal()) << "no second activation while loading";

    f.loader->release();
    ASSERT_TRUE(waitUntil([&] { return !f.pane->isSettingUp(); }));
    EXPECT_NE(f.repo().loadedInstance(), nullptr);
    EXPECT_EQ(local->state().subtitle, QStringLiteral("Whisper Tiny"));
    EXPECT_EQ(local->statusButton()->symbol(), QStringLiteral("checkmark.circle.fill"));
    screenshot(f.pane.get(), QStringLiteral("speech-models-local-active"));

    // Activating the active local provider loads its model again.
    const int loads = f.loader->loads;
    click(local->statusButton());
    ASSERT_TRUE(waitUntil([&] { return !f.pane->isSettingUp(); }));
    // Compared with the count taken just before the click, so earlier loads do not matter.
    // Clicking the provider that is already active is thus a way to load its model again, not a
    // no-op.
    EXPECT_EQ(f.loader->loads, loads + 1);

    click(work->statusButton());
    EXPECT_EQ(f.settings->asrConfig().activeProvider, ActiveASRProvider::remote(QStringLiteral("id-Work")));
    // The active provider has changed by the time the click returns, as the line above shows,
    // whereas the unload is a task of its own and has to be awaited.
    ASSERT_TRUE(waitUntil([&] { return f.repo().loadedInstance() == nullptr; })) << "the speech model is unloaded";
    EXPECT_TRUE(f.repo().loadingState().isIdle());
    EXPECT_EQ(work->statusButton()->symbol(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(local->statusButton()->symbol(), QStringLiteral("circle"));
    EXPECT_EQ(local->state().subtitle, QStringLiteral("Whisper Tiny")) << "still named while a remote one is active";

    // Activating the active remote provider again unloads nothing more.
    const int unloads = f.loader->unloads;
    click(work->statusButton());
    settle();
    // The settle before this gives a mistaken second unload the time to happen; without it the
    // count would be equal simply because nothing had run yet.
    EXPECT_EQ(f.loader->unloads, unloads);
    // The stored configuration says the same after a new launch.
    f.pane.reset();
    f.build();
    EXPECT_EQ(f.settings->asrConfig().activeProvider, ActiveASRProvider::remote(QStringLiteral("id-Work")));
}

TEST(SpeechModelsPane, AddSheetListsModelsAndAddsTheProviderWithItsKey)
{
    REQUIRE_KEYRING();
    SpeechPane f;
    ListingServer server;
    // Answers are filed under the API key a request carries. This one is held until
    // release("sk-test"), which keeps the sheet in its loading state for as long as the checks
    // need it.
    server.answer("sk-test", {200, kTranscriptionModels, /*held=*/true});
    chooseAddMenuItem(*f.pane, QStringLiteral("OpenAI"));
    RemoteProviderSheet *sheet = f.addSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->size(), QSize(400, 400));
    EXPECT_EQ(child<QLabel>(sheet, QStringLiteral("sheetTitle"))->text(), QStringLiteral("Add OpenAI Provider"));
    EXPECT_EQ(sheet->endpointField()->text(), QStringLiteral("https://api.openai.com/v1/audio/transcriptions"));
    EXPECT_EQ(sheet->endpointField()->cursorPosition(), 0) << "the endpoint shows its start";
    EXPECT_EQ(sheet->nameField()->placeholderText(), QStringLiteral("e.g., Work OpenAI"));
    EXPECT_EQ(sheet->keyField()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(child<QLabel>(sheet, QStringLiteral("modelHint"))->isVisible());
    EXPECT_EQ(child<QLabel>(sheet, QStringLiteral("modelHint"))->text(), QStringLiteral("Enter API key to load models"));
    EXPECT_EQ(child<QLineEdit>(sheet, QStringLiteral("language"))->placeholderText(), QStringLiteral("Auto-detect"));
    typeInto(sheet->nameField(), QStringLiteral("Work"));
    // A name and the preset endpoint are not enough. The button follows the choice of a model,
    // which needs a listing first, so it stays off until a model is picked further down.
    EXPECT_FALSE(sheet->commitButton()->isEnabled()) << "no model chosen yet";
    screenshot(sheet, QStringLiteral("speech-add-openai-empty"));

    clearField(sheet->endpointField());
    typeInto(sheet->endpointField(), server.url("/v1/audio/transcriptions"));
    // Return ends the editing of the endpoint. The key is sent just to an endpoint whose editing
    // has ended, so without this step the listing awaited below would not start when the key is
    // typed.
    QTest::keyClick(sheet->endpointField(), Qt::Key_Return);
    typeInto(sheet->keyField(), QStringLiteral("sk-test"));
    // The answer waits for the test: the sheet shows the listing as loading meanwhile.
    ASSERT_TRUE(waitUntil([&] { return server.requests("sk-test") == 1; }));
    EXPECT_TRUE(sheet->listing().isLoading());
    settle();
    EXPECT_TRUE(child<BusyIndicator>(sheet, QStringLiteral("modelSpinner"))->isVisible());
    EXPECT_FALSE(sheet->modelPicker()->isVisible());
    server.release("sk-test");
    ASSERT_TRUE(listingSettled(sheet));

    const auto requests = server.seen();
    // The key has seven characters, so without the pause after typing there could be seven
    // requests, carrying "s", "sk" and so on. One request shows that partial keys are not sent
    // out.
    ASSERT_EQ(requests.size(), 1u) << "one listing once typing paused";
    EXPECT_EQ(requests[0].method, "GET");
    // The listing address is derived from the transcription endpoint: "/v1/audio/transcriptions"
    // on the fake server turns into "/v1/models" on the same host and port.
    EXPECT_EQ(requests[0].path, "/v1/models");
    EXPECT_EQ(requests[0].authorization, "Bearer sk-test");
    // The server named four models and the picker offers three: "gpt-4o" is left out, as it is no
    // transcription model. The order is the sheet's and not the server's, which had "whisper-1"
    // second; here it comes last. The first entry stands for no choice.
    EXPECT_EQ(pickerEntries(sheet), (QStringList{"Select a model", "GPT-4o Mini Transcribe (Recommended)",
                                                 "GPT-4o Transcribe", "Whisper-1 (Legacy)"}));
    pickModel(sheet, QStringLiteral("gpt-4o-mini-transcribe"));
    EXPECT_TRUE(sheet->commitButton()->isEnabled());
    screenshot(sheet, QStringLiteral("speech-add-openai-model-list"));
    // "Select a model" empties the choice again.
    pickModel(sheet, QString());
    EXPECT_FALSE(sheet->commitButton()->isEnabled());
    pickModel(sheet, QStringLiteral("gpt-4o-mini-transcribe"));
    typeInto(child<QLineEdit>(sheet, QStringLiteral("language")), QStringLiteral("de"));

    // The pane destroys the sheet after a successful commit, so the raw pointer must not be read
    // after the click; the QPointer can be.
    QPointer<QDialog> open = sheet;
    click(sheet->commitButton());
    ASSERT_TRUE(waitUntil([&] { return open.isNull(); })) << "the pane ends the sheet";
    EXPECT_FALSE(f.pane->providerToAdd().has_value());
    const ASRProviderConfig &config = f.settings->asrConfig();
    ASSERT_EQ(config.remoteProviders.size(), 1);
    const RemoteASRProvider &added = config.remoteProviders[0];
    EXPECT_EQ(added.name, QStringLiteral("Work"));
    EXPECT_EQ(added.type, RemoteASRProviderType::openai);
    EXPECT_EQ(added.endpoint, server.url("/v1/audio/transcriptions"));
    EXPECT_EQ(added.model, QStringLiteral("gpt-4o-mini-transcribe"));
    EXPECT_EQ(added.language, QStringLiteral("de"));
    // QUuid::fromString gives a null id for text that is no UUID, so this checks the form of the
    // generated id without knowing its value.
    EXPECT_FALSE(QUuid::fromString(added.id).isNull()) << added.id.toStdString();
    EXPECT_EQ(f.storedKey(added.keychainAccount()), QStringLiteral("sk-test")) << "the key is in the keyring";
    EXPECT_TRUE(config.activeProvider.isNone()) << "a new provider is not made active";
    ProviderRow *row = f.pane->row(added.id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(settledSubtitle(*f.pane, added.id), QStringLiteral("OpenAI \u00B7 Configured"));
    EXPECT_FALSE(child<QLabel>(f.pane.get(), QStringLiteral("emptyHint"))->isVisible());
    screenshot(f.pane.get(), QStringLiteral("speech-models-with-remote-provider"));
}

// A 401 from the server has to end up as text in the sheet and must not change anything stored.
// Both ways out, the Cancel button and Escape, leave the provider list empty or providerToAdd
// unset, so the next choice from the menu starts with a new sheet.
TEST(SpeechModelsPane, FailedListingShowsItsErrorInRedAndCancelStoresNothing)
{
    REQUIRE_KEYRING();
    SpeechPane f;
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(401, R"({"error":{"message":"Incorrect API key provided"}})"));
    RemoteProviderSheet *sheet = openFilledAddSheet(*f.pane, QStringLiteral("OpenAI"),
                                                    server.url("/v1/audio/transcriptions"), QStringLiteral("sk-bad"));
    ASSERT_TRUE(waitUntil([&] { return sheet->listing().error().has_value(); }));
    auto *caption = child<QLabel>(sheet, QStringLiteral("modelError"));
    EXPECT_TRUE(caption->isVisible());
    // Just the beginning is compared, because what follows it depends on the server's answer.
    EXPECT_TRUE(caption->text().startsWith(QStringLiteral("API error: "))) << caption->text().toStdString();
    EXPECT_EQ(caption->palette().color(QPalette::WindowText), style::color(style::Color::red));
    EXPECT_TRUE(child<QLabel>(sheet, QStringLiteral("modelHint"))->isVisible());
    screenshot(sheet, QStringLiteral("speech-add-openai-listing-error"));

    QPointer<QDialog> open = sheet;
    click(child<QPushButton>(sheet, QStringLiteral("cancel")));
    ASSERT_TRUE(waitUntil([&] { return open.isNull(); }));
    EXPECT_TRUE(f.settings->asrConfig().remoteProviders.isEmpty());
    // Escape on a new sheet cancels it too.
    chooseAddMenuItem(*f.pane, QStringLiteral("OpenAI"));
    open = f.addSheet();
    QTest::keyClick(f.addSheet(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return open.isNull(); }));
    EXPECT_FALSE(f.pane->providerToAdd().has_value());
}

// Follows one counter, listingsStarted(). It is 0 while the endpoint is empty or being typed, 1
// after the finished endpoint, still 1 after three incomplete ones, and 2 after the last finished
// one. Requests at the fake server would not be enough, since a listing wrongly sent to another
// host would leave no trace there.
TEST(SpeechModelsPane, HalfTypedEndpointGetsNoKey)
{
    REQUIRE_KEYRING();
    SpeechPane f;
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, kTranscriptionModels));
    chooseAddMenuItem(*f.pane, QStringLiteral("OpenAI"));
    RemoteProviderSheet *sheet = f.addSheet();
    clearField(sheet->endpointField());
    typeInto(sheet->keyField(), QStringLiteral("sk-secret"));
    EXPECT_FALSE(sheet->listing().isListingDue()) << "no pause runs: nothing can list later";
    QCoreApplication::processEvents();
    const int before = sheet->listing().listingsStarted();
    EXPECT_EQ(before, 0) << "no endpoint, no listing";

    // Every prefix of the endpoint passes through the field; none is asked.
    typeInto(sheet->endpointField(), server.url("/v1/audio/transcriptions"));
    // Read directly after typing, with no Return yet: the field holds a complete address, but the
    // sheet cannot know that until the editing ends.
    EXPECT_EQ(sheet->listing().listingsStarted(), before) << "nothing while typing";
    QTest::keyClick(sheet->endpointField(), Qt::Key_Return);
    ASSERT_TRUE(listingSettled(sheet));
    EXPECT_EQ(sheet->listing().listingsStarted(), before + 1);
    ASSERT_EQ(server.requests().size(), 1u) << "only the complete endpoint was asked";
    EXPECT_EQ(server.requests()[0].target, "/v1/models");

    // Host names without their top-level domain and a port half typed: no listing, and the
    // hint says why in place of asking for the key.
    for (const QString endpoint : {"https://api", "http://studio-box/v1", "http://studio-box.lan:"}) {
        clearField(sheet->endpointField());
        typeInto(sheet->endpointField(), endpoint);
        QTest::keyClick(sheet->endpointField(), Qt::Key_Return); // end of editing
        EXPECT_TRUE(waitUntil([&] { return sheet->listing().listingsStarted() == before + 1; })) << endpoint.toStdString();
        EXPECT_TRUE(sheet->listing().models().isEmpty());
        auto *hint = child<QLabel>(sheet, QStringLiteral("modelHint"));
        EXPECT_TRUE(hint->isVisible());
        // The expected text is taken from endpointListingProblem itself, so the test ties the hint
        // to that function and not to one wording. The result is dereferenced, so it has to report
        // a problem for each of the three endpoints.
        EXPECT_EQ(hint->text(), *endpointListingProblem(endpoint)) << endpoint.toStdString();
    }
    screenshot(sheet, QStringLiteral("speech-add-openai-endpoint-incomplete"));
    // The end of editing lists at once, without the pause.
    clearField(sheet->endpointField());
    typeInto(sheet->endpointField(), server.url("/v1/audio/transcriptions"));
    QTest::keyClick(sheet->endpointField(), Qt::Key_Return);
    // Compared right after the key press with no wait in between, so the listing has to start
    // within the handling of Return and not after the pause.
    EXPECT_EQ(sheet->listing().listingsStarted(), before + 2);
}

// Typing stops in the middle of the port, at an address where another server listens. If the pause
// alone started a listing, that server would receive the key. The test therefore lets the pause
// run out on the half-typed endpoint, then finishes the endpoint and looks at what each of the two
// servers got.
TEST(SpeechModelsPane, TheKeyGoesOnlyToTheEndpointOnceItsEditingEnds)
{
    REQUIRE_KEYRING();
    SpeechPane f;
    // A server on the port the user passes on the way to the endpoint's own.
    PrefixPortServers servers = prefixPortServers();
    // The two ports are chosen so that one address is the beginning of the other, such as 4321 and
    // 43210. Only the full one is given an answer, because the other one must not be asked at all.
    servers.full->respond(ScriptedResponse::json(200, kTranscriptionModels));
    chooseAddMenuItem(*f.pane, QStringLiteral("OpenAI"));
    RemoteProviderSheet *sheet = f.addSheet();
    ASSERT_NE(sheet, nullptr);
    // Shortened so that the test passes the pause quickly. The 5000 ms given to the spy below is
    // an upper limit, not a delay.
    sheet->listing().setPause(std::chrono::milliseconds(20));
    // Created before any typing, so that the signal cannot be missed. Typing the key starts no
    // pause while the endpoint is empty, hence the signal awaited below belongs to the typing of
    // the endpoint.
    QSignalSpy paused(&sheet->listing(), &ModelListing::paused);
    clearField(sheet->endpointField());
    typeInto(sheet->keyField(), QStringLiteral("sk-secret"));

    const QString endpoint = servers.full->url("/v1/audio/transcriptions");
    const QString prefix = servers.prefix->url();
    ASSERT_TRUE(endpoint.startsWith(prefix));
    typeInto(sheet->endpointField(), prefix);
    ASSERT_TRUE(paused.wait(5000)) << "typing paused";
    EXPECT_EQ(sheet->listing().listingsStarted(), 0) << "no listing on the pause";
    // The hint says what the listing waits for.
    auto *hint = child<QLabel>(sheet, QStringLiteral("modelHint"));
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(), QStringLiteral("Press Return or leave the endpoint field to load models"));
    screenshot(sheet, QStringLiteral("speech-add-openai-endpoint-being-typed"));
    // Types just the remaining characters, so the field grows from the prefix into the full
    // endpoint as it would under a user's hands, without being cleared in between.
    typeInto(sheet->endpointField(), endpoint.mid(prefix.size()));
    QTest::keyClick(sheet->endpointField(), Qt::Key_Return);
    ASSERT_TRUE(listingSettled(sheet));
    ASSERT_EQ(servers.full->requests().size(), 1u) << "the finished endpoint is asked once";
    // The request header proves that the key did go out once the endpoint was finished; otherwise
    // an empty prefix server could simply mean that no key was ever sent.
    EXPECT_EQ(servers.full->requests()[0].header("Authorization"), "Bearer sk-secret");
    EXPECT_TRUE(servers.prefix->requests().empty()) << "the half-typed endpoint never got the key";
    EXPECT_EQ(pickerEntries(sheet).size(), 4);
}

// The user selects a finished endpoint and types over it, stopping at a port that is a
// prefix of the one meant, then dismisses the sheet: the key goes nowhere, whichever way.
TEST(SpeechModelsPane, DismissingTheSheetMidEndpointSendsTheKeyNowhere)
{
    REQUIRE_KEYRING();
    // dismiss receives the fixture as well as the sheet because one case closes the settings
    // window around the pane, not the sheet itself.
    struct Case {
        const char *how;
        std::function<void(SpeechPane &, RemoteProviderSheet *)> dismiss;
    };
    const Case cases[] = {
        {"Cancel", [](SpeechPane &, RemoteProviderSheet *sheet) {
             QTest::mouseClick(child<QPushButton>(sheet, QStringLiteral("cancel")), Qt::LeftButton);
         }},
        {"Escape", [](SpeechPane &, RemoteProviderSheet *sheet) {
             QTest::keyClick(sheet->endpointField(), Qt::Key_Escape);
         }},
        {"its window closed", [](SpeechPane &, RemoteProviderSheet *sheet) { sheet->close(); }},
        {"the settings window closed", [](SpeechPane &f, RemoteProviderSheet *) { f.pane->window()->close(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        // Built anew for each case: the last one closes the pane's window, and the request counts
        // below have to start from zero.
        SpeechPane f;
        PrefixPortServers servers = prefixPortServers();
        servers.full->respond(ScriptedResponse::json(200, kTranscriptionModels));
        RemoteProviderSheet *sheet = openFilledAddSheet(*f.pane, QStringLiteral("OpenAI"),
                                                        servers.full->url("/v1/audio/transcriptions"),
                                                        QStringLiteral("sk-secret"));
        ASSERT_NE(sheet, nullptr);
        // One complete listing comes first, which accounts for the single request expected of the
        // full server at the end. The sheet now has a key and a working endpoint, the state in
        // which a stray listing would have everything it needs.
        ASSERT_TRUE(listingSettled(sheet));
        ASSERT_EQ(servers.full->requests().size(), 1u);

        focusField(sheet->endpointField());
        sheet->endpointField()->selectAll();
        // The text is selected, so the first character replaces the old endpoint. No Return
        // follows and the focus stays in the field, so the editing is still unfinished when the
        // sheet is dismissed.
        QTest::keyClicks(sheet->endpointField(), servers.prefix->url());
        // The listing lives inside the sheet and can vanish with it. It is watched by a QPointer,
        // and its count is copied before the dismissal, so the comparison further down is made
        // only if the object still exists.
        const QPointer<ModelListing> listing = &sheet->listing();
        const int started = listing->listingsStarted();
        const QPointer<RemoteProviderSheet> open = sheet;
        c.dismiss(f, sheet);
        // Depending on how it was dismissed, the sheet may be destroyed or merely hidden; either
        // counts as dismissed.
        ASSERT_TRUE(waitUntil([&] { return open.isNull() || !open->isVisible(); }));
        settle();
        if (listing) {
            EXPECT_EQ(listing->listingsStarted(), started);
        }
        // A request would be on its way already: listings start at once, never later.
        EXPECT_TRUE(servers.prefix->requests().empty()) << "the half-typed endpoint got the key";
        EXPECT_EQ(servers.full->requests().size(), 1u);
        EXPECT_TRUE(f.settings->asrConfig().remoteProviders.isEmpty());
    }
}

// The endpoint's editing ends when the focus moves on to another field of the open sheet.
TEST(SpeechModelsPane, MovingToAnotherFieldListsButAnotherWindowDoesNot)
{
    REQUIRE_KEYRING();
    SpeechPane f;
    ListingServer server;
    server.answer("sk-1", {200, R"({"data":[{"id":"whisper-1"}]})"});
    chooseAddMenuItem(*f.pane, QStringLiteral("OpenAI"));
    RemoteProviderSheet *sheet = f.addSheet();
    ASSERT_NE(sheet, nullptr);
    clearField(sheet->endpointField());
    typeInto(sheet->keyField(), QStringLiteral("sk-1"));
    // Typing the key moved the focus away, so it is brought back. The endpoint field must be the
    // one that loses it in the next steps.
    focusField(sheet->endpointField());
    QTest::keyClicks(sheet->endpointField(), server.url("/v1/audio/transcriptions"));

    // Another window takes the focus (the user looks up the port elsewhere).
    QWidget elsewhere;
    auto *other = new QLineEdit(&elsewhere);
    elsewhere.show();
    focusField(other);
    settle();
    // Losing the focus to another window does not end the editing, or looking something up
    // elsewhere would send the key to half an address. The endpoint stays marked as pending
    // instead.
    EXPECT_EQ(sheet->listing().listingsStarted(), 0);
    EXPECT_TRUE(sheet->listing().isEndpointPending());
    // The other window has to go, so that the sheet can take the focus back and the next change is
    // one between two fields of the same window.
    elsewhere.hide();

    focusField(sheet->nameField());
    ASSERT_TRUE(listingSettled(sheet));
    EXPECT_EQ(sheet->listing().listingsStarted(), 1);
    EXPECT_EQ(server.requests("sk-1"), 1);
    EXPECT_EQ(pickerEntries(sheet), (QStringList{"Select a model", "Whisper-1 (Legacy)"}));
}

TEST(SpeechModelsPane, AServerOnTheUsersNetworkListsOverPlainHttp)
{
    REQUIRE_KEYRING();
    SpeechPane f;
    // A loopback fake reached under an address other than localhost, as a LAN server is.
    ListingServer server("127.0.0.2");
    // On Linux the whole loopback block can be bound without any set-up. Where that is not so, the
    // test stops here instead of failing later with a missing listing.
    ASSERT_TRUE(server.isListening());
    server.answer("sk-lan", {200, R"({"data":[{"id":"whisper-1"}]})"});
    RemoteProviderSheet *sheet = openFilledAddSheet(*f.pane, QStringLiteral("OpenAI"),
                                                    server.url("/v1/audio/transcriptions"), QStringLiteral("sk-lan"));
    ASSERT_NE(sheet, nullptr);
    typeInto(sheet->nameField(), QStringLiteral("Studio"));
    ASSERT_TRUE(waitUntil([&] { return sheet->listing().listingsEnded() == 1; }));
    EXPECT_EQ(server.requests("sk-lan"), 1);
    EXPECT_EQ(pickerEntries(sheet), (QStringList{"Select a model", "Whisper-1 (Legacy)"}));
    pickModel(sheet, QStringLiteral("whisper-1"));
    // Plain HTTP is no obstacle to adding the provider: after a listing over it, a name and a
    // model enable the button as they do for an encrypted endpoint.
    EXPECT_TRUE(sheet->commitButton()->isEnabled()) << "Add is offered";
    click(sheet->commitButton());
    ASSERT_TRUE(waitUntil([&] { return f.settings->asrConfig().remoteProviders.size() == 1; }));
    EXPECT_EQ(f.settings->asrConfig().remoteProviders[0].endpoint, server.url("/v1/audio/transcriptions"));
    // The sheet made up this provider's id, so its account is unknown until now; it is noted here
    // as addStoredProvider does for the providers it stores.
    f.accountsUsed.append(f.settings->asrConfig().remoteProviders[0].keychainAccount());
}

// Two listings overlap and end in the wrong order. The key "sk-1" gets a held 401; typing "2"
// makes it "sk-12", whose listing succeeds; then the 401 is let go. The sheet has to keep the
// result of the listing started last, not the one that ended last.
TEST(SpeechModelsPane, OnlyTheNewestListingDecides)
{
    REQUIRE_KEYRING();
    SpeechPane f;
    ListingServer server;
    server.answer("sk-1", {401, R"({"error":{"message":"stale key"}})", /*held=*/true});
    server.answer("sk-12", {200, R"({"data":[{"id":"whisper-1"}]})"});
    RemoteProviderSheet *sheet = openFilledAddSheet(*f.pane, QStringLiteral("OpenAI"),
                                                    server.url("/v1/audio/transcriptions"), QStringLiteral("sk-1"));
    QTest::keyClick(sheet->endpointField(), Qt::Key_Return);
    // The first request must have reached the server before the key changes. Otherwise the pause
    // would merge both edits into one listing and there would be no late answer to drop.
    ASSERT_TRUE(waitUntil([&] { return server.requests("sk-1") == 1; }));
    typeInto(sheet->keyField(), QStringLiteral("2"));
    ASSERT_TRUE(listingSettled(sheet));
    EXPECT_EQ(pickerEntries(sheet), (QStringList{"Select a model", "Whisper-1 (Legacy)"}));
    // The first listing ends only now, with its error.
    server.release("sk-1");
    // A superseded listing still counts as ended, and that is the sign that its answer has
    // arrived. Without this wait the checks below could pass simply because the error had not come
    // in yet.
    ASSERT_TRUE(waitUntil([&] { return sheet->listing().listingsEnded() == 2; }));
    EXPECT_EQ(server.allRequests(), 2);
    EXPECT_EQ(pickerEntries(sheet), (QStringList{"Select a model", "Whisper-1 (Legacy)"})) << "the late answer is dropped";
    EXPECT_FALSE(child<QLabel>(sheet, QStringLiteral("modelError"))->isVisible());
}

TEST(SpeechModelsPane, RefusedKeychainWriteKeepsTheSheetOpenAndStoresNothing)
{
    REQUIRE_KEYRING();
    SpeechPane f;
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, kTranscriptionModels));
    // Installed after the pane is built and kept until the end of the test. Listing models does
    // not touch the keyring, so the refusal first matters when the button stores the key.
    ScopedKeychainBackend refusing(std::make_shared<RefusingSecretStore>(KeychainStore::backend()));
    RemoteProviderSheet *sheet = openFilledAddSheet(*f.pane, QStringLiteral("OpenAI"),
                                                    server.url("/v1/audio/transcriptions"), QStringLiteral("sk-test"));
    typeInto(sheet->nameField(), QStringLiteral("Work"));
    ASSERT_TRUE(listingSettled(sheet));
    pickModel(sheet, QStringLiteral("whisper-1"));
    click(sheet->commitButton());
    // The refusal's own mark: the message under the key.
    ASSERT_TRUE(waitUntil([&] { return child<QLabel>(sheet, QStringLiteral("keyError"))->isVisible(); }));
    settle();
    // The same object, not a new sheet of the same kind, so the name, endpoint and model the user
    // entered are still there for another try.
    EXPECT_EQ(f.addSheet(), sheet) << "the sheet stays open";
    EXPECT_TRUE(sheet->isVisible());
    auto *keyError = child<QLabel>(sheet, QStringLiteral("keyError"));
    EXPECT_TRUE(keyError->isVisible());
    EXPECT_TRUE(keyError->text().contains(QStringLiteral("Keychain save failed: 5"))) << keyError->text().toStdString();
    EXPECT_EQ(keyError->palette().color(QPalette::WindowText), style::color(style::Color::red));
    // The key is stored before the provider is added, and a failed write ends the commit. In the
    // opposite order a provider without a key would be left in the settings.
    EXPECT_TRUE(f.settings->asrConfig().remoteProviders.isEmpty()) << "no provider without its key";
    screenshot(sheet, QStringLiteral("speech-add-openai-keyring-refused"));
    // Editing the key takes the message away.
    typeInto(sheet->keyField(), QStringLiteral("x"));
    // Checked at once after typing: the message was about the previous key and goes with the first
    // change to the field.
    EXPECT_FALSE(keyError->isVisible());
}

// The stored model "gone-model" is deliberately missing from the server's list. An edit that
// touches the name and the key has to leave it alone, so the test follows it from the empty picker
// to the saved provider.
TEST(SpeechModelsPane, EditSheetFillsItselfSavesAndRemovesAnEmptiedKey)
{
    REQUIRE_KEYRING();
    SpeechPane f;
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"data":[{"id":"whisper-1"}]})"));
    const RemoteASRProvider stored =
        f.addStoredProvider(QStringLiteral("Work"), RemoteASRProviderType::openai,
                            server.url("/v1/audio/transcriptions"), QStringLiteral("gone-model"), QStringLiteral("sk-work"));
    click(f.pane->row(stored.id)->editButton());
    RemoteProviderSheet *sheet = f.editSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(child<QLabel>(sheet, QStringLiteral("sheetTitle"))->text(), QStringLiteral("Edit Work"));
    EXPECT_EQ(sheet->nameField()->text(), QStringLiteral("Work"));
    EXPECT_TRUE(sheet->nameField()->placeholderText().isEmpty());
    EXPECT_EQ(sheet->keyField()->text(), QStringLiteral("sk-work"));
    EXPECT_EQ(sheet->endpointField()->cursorPosition(), 0) << "the endpoint shows its start";
    ASSERT_TRUE(listingSettled(sheet));
    EXPECT_EQ(server.requests().size(), 1u) << "one listing when the sheet opens";
    // An index of -1 means that the picker has no entry to show. The chosen model is kept apart
    // from the picker, which is why the button stays enabled and saving does not lose the model.
    EXPECT_EQ(sheet->modelPicker()->currentIndex(), -1) << "the stored model is missing from the list";
    EXPECT_TRUE(sheet->commitButton()->isEnabled()) << "and stays chosen";
    screenshot(sheet, QStringLiteral("speech-edit-openai"));

    clearField(sheet->nameField());
    typeInto(sheet->nameField(), QStringLiteral("Home"));
    // The title names the provider as it is stored, so it still says "Work" while the name field
    // already says "Home".
    EXPECT_EQ(child<QLabel>(sheet, QStringLiteral("sheetTitle"))->text(), QStringLiteral("Edit Work"));
    clearField(sheet->keyField());
    // The models were listed with the key that has just been removed, so the picker goes without
    // waiting for a pause or an answer.
    EXPECT_EQ(sheet->modelPicker()->isVisible(), false) << "an empty key empties the list at once";
    QPointer<QDialog> open = sheet;
    click(sheet->commitButton());
    ASSERT_TRUE(waitUntil([&] { return open.isNull(); }));
    // A copy, looked up by id, because the name has changed and the id has not.
    const RemoteASRProvider saved = *f.settings->asrConfig().remoteProvider(stored.id);
    EXPECT_EQ(saved.name, QStringLiteral("Home"));
    EXPECT_EQ(saved.model, QStringLiteral("gone-model")) << "stored unchanged";
    EXPECT_EQ(saved.type, stored.type);
    // nullopt means that there is no keyring item, which differs from an item holding an empty
    // string. The row below then reads "Not configured" and cannot be activated.
    EXPECT_EQ(f.storedKey(stored.keychainAccount()), std::nullopt) << "an emptied key is removed";
    EXPECT_EQ(settledSubtitle(*f.pane, stored.id), QStringLiteral("OpenAI \u00B7 Not configured"));
    EXPECT_FALSE(f.pane->row(stored.id)->statusButton()->isEnabled());
    EXPECT_FALSE(f.pane->selectedProvider().has_value());
}

// The keyring cannot say what the stored key is (its unlock prompt dismissed, or it timed out),
// though it would remove it: Done saves the rest of the edit and leaves the key as it is.
TEST(SpeechModelsPane, AStoredKeyThatCouldNotBeReadIsKeptByDone)
{
    // Both cases end with an empty key field, yet neither asks for the key to be removed: the
    // sheet could not show what was stored. That sets them apart from a key that was read, shown
    // and then emptied, which Done does remove.
    struct Case {
        const char *name;
        SecretLookup failure;
        std::function<void(RemoteProviderSheet *)> keyEdit; // what the user does in the key field
    };
    const Case cases[] = {
        {"prompt dismissed, key untouched", SecretLookup::failed(keyringRefused), [](RemoteProviderSheet *) {}},
        {"timed out, key typed and deleted again", SecretLookup::failed(5, QStringLiteral("Timeout was reached")),
         [](RemoteProviderSheet *sheet) {
             typeInto(sheet->keyField(), QStringLiteral("sk"));
             QTest::keyClick(sheet->keyField(), Qt::Key_Backspace);
             QTest::keyClick(sheet->keyField(), Qt::Key_Backspace);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto keyring = std::make_shared<MemorySecretStore>();
        // In place before the pane is built, so that its first keyring reads already go to the
        // memory store and not to the session's keyring.
        ScopedKeychainBackend backend(keyring);
        SpeechPane f;
        RemoteASRProvider stored(QStringLiteral("id-Work"), QStringLiteral("Work"), RemoteASRProviderType::openai);
        stored.endpoint = QStringLiteral("https://api.openai.com/v1/audio/transcriptions");
        stored.model = QStringLiteral("whisper-1");
        ASSERT_EQ(keyring->store(KeychainStore::service, stored.keychainAccount(), "sk-work"), 0);
        // Set after the key is stored and before the provider appears. From here on lookups fail,
        // while a removal would still succeed, so a wrong removal leaves a trace that the last
        // checks can see.
        keyring->failLookupsWith(c.failure);
        f.settings->mutateASRConfig([&](ASRProviderConfig &config) { config.remoteProviders.append(stored); });

        click(f.pane->row(stored.id)->editButton());
        RemoteProviderSheet *sheet = f.editSheet();
        ASSERT_NE(sheet, nullptr);
        auto *keyError = child<ErrorCaption>(sheet, QStringLiteral("keyError"));
        EXPECT_TRUE(keyError->text().startsWith(QStringLiteral("The stored key could not be read: ")))
            << keyError->text().toStdString();
        EXPECT_TRUE(keyError->text().endsWith(QStringLiteral("It is kept unless you enter a new key.")));
        EXPECT_TRUE(sheet->keyField()->text().isEmpty());
        screenshot(sheet, QStringLiteral("speech-edit-openai-stored-key-unreadable"));
        c.keyEdit(sheet);
        // The precondition of the whole case: "sk" and two backspaces leave nothing, so Done meets
        // an empty field. With text in it the sheet would store a new key instead.
        ASSERT_TRUE(sheet->keyField()->text().isEmpty());
        clearField(sheet->nameField());
        typeInto(sheet->nameField(), QStringLiteral("Home"));
        ASSERT_TRUE(sheet->commitButton()->isEnabled());
        QPointer<QDialog> open = sheet;
        click(sheet->commitButton());
        ASSERT_TRUE(waitUntil([&] { return open.isNull(); }));
        EXPECT_EQ(f.settings->asrConfig().remoteProvider(stored.id)->name, QStringLiteral("Home")) << "the edit is saved";
        // Lookups have to work again before the test asks for the key, or it would be given the
        // simulated failure and learn nothing about what is stored.
        keyring->failLookupsWith(std::nullopt);
        const SecretLookup kept = keyring->lookup(KeychainStore::service, stored.keychainAccount());
        EXPECT_EQ(kept.outcome, SecretLookup::Outcome::found) << "the stored key is not removed";
        EXPECT_EQ(kept.value, QByteArray("sk-work"));
    }
}

// The same question guards both places a provider can be deleted from, the row and the edit sheet,
// and both are tried with Cancel first. The two providers are independent: Alpha is active and
// goes by its row, Beta is inactive and goes by its sheet.
TEST(SpeechModelsPane, DeletingAsksFirstAndTakesTheKeyAlong)
{
    REQUIRE_KEYRING();
    SpeechPane f;
    // Nothing listens at the endpoint: the edit sheet's listing fails locally.
    const QString nowhere = QStringLiteral("http://127.0.0.1:%1/v1/audio/transcriptions").arg(closedPort());
    const RemoteASRProvider a = f.addStoredProvider(QStringLiteral("Alpha"), RemoteASRProviderType::openai, nowhere,
                                                    QStringLiteral("whisper-1"), QStringLiteral("sk-a"));
    const RemoteASRProvider b = f.addStoredProvider(QStringLiteral("Beta"), RemoteASRProviderType::openai, nowhere,
                                                    QStringLiteral("whisper-1"), QStringLiteral("sk-b"));
    // Alpha is made active so that deleting it also has to deal with an active provider that no
    // longer exists.
    f.settings->setActiveASRProvider(ActiveASRProvider::remote(a.id));

    // From the row: "Cancel" keeps it, "Delete" removes it with its key; no provider stays active.
    click(f.pane->row(a.id)->deleteButton());
    EXPECT_EQ(openConfirmation()->text(), QStringLiteral("Delete \"Alpha\"?"));
    EXPECT_EQ(openConfirmation()->informativeText(), QStringLiteral("This will remove the provider and its API key."));
    screenshot(openConfirmation(), QStringLiteral("speech-delete-provider-confirmation"));
    answerConfirmation(false);
    EXPECT_EQ(f.settings->asrConfig().remoteProviders.size(), 2);
    click(f.pane->row(a.id)->deleteButton());
    answerConfirmation(true);
    // Awaited because the removal finishes after the question has been answered. The keyring is
    // asked once the provider has left the list.
    ASSERT_TRUE(waitUntil([&] { return f.settings->asrConfig().remoteProviders.size() == 1; }));
    EXPECT_EQ(f.storedKey(a.keychainAccount()), std::nullopt);
    // Nothing takes the place of the deleted provider: the choice falls back to none and not to
    // the local one, whose mark therefore stays an empty circle.
    EXPECT_TRUE(f.settings->asrConfig().activeProvider.isNone());
    EXPECT_EQ(f.pane->row(a.id), nullptr);
    EXPECT_EQ(f.pane->row(QStringLiteral("local"))->statusButton()->symbol(), QStringLiteral("circle"));

    // From the edit sheet: "Cancel" leaves the sheet open, "Delete" removes and ends it.
    click(f.pane->row(b.id)->editButton());
    // A QPointer, since the pane destroys the sheet once the deletion is confirmed. Until then it
    // must survive a cancelled question, which the check after the first answer confirms.
    QPointer<QDialog> sheet = f.editSheet();
    click(child<QPushButton>(sheet, QStringLiteral("delete")));
    EXPECT_EQ(openConfirmation()->text(), QStringLiteral("Delete \"Beta\"?"));
    answerConfirmation(false);
    EXPECT_TRUE(sheet && sheet->isVisible());
    click(child<QPushButton>(sheet, QStringLiteral("delete")));
    answerConfirmation(true);
    ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); }));
    EXPECT_TRUE(f.settings->asrConfig().remoteProviders.isEmpty());
    EXPECT_EQ(f.storedKey(b.keychainAccount()), std::nullopt);
    EXPECT_TRUE(child<QLabel>(f.pane.get(), QStringLiteral("emptyHint"))->isVisible());
}

// A provider of this type can be listed, activated and looked at, but not saved from its sheet:
// the sheet has no place to choose a model and the button needs one.
TEST(SpeechModelsPane, StoredAzureProviderIsListedAndItsSheetHasNoModelRow)
{
    REQUIRE_KEYRING();
    SpeechPane f;
    // The add menu offers this type disabled, so the provider is put straight into the settings.
    // Its key is stored first, for the row to find when it appears.
    RemoteASRProvider azure(QStringLiteral("az"), QStringLiteral("Office"), RemoteASRProviderType::azure);
    azure.region = QStringLiteral("eastus");
    f.storeKey(QStringLiteral("az-key"), azure.keychainAccount());
    f.settings->mutateASRConfig([&](ASRProviderConfig &c) { c.remoteProviders.append(azure); });
    ProviderRow *row = f.pane->row(QStringLiteral("az"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(settledSubtitle(*f.pane, QStringLiteral("az")), QStringLiteral("Azure Speech \u00B7 Configured"));
    EXPECT_TRUE(row->statusButton()->isEnabled());

    click(row->editButton());
    RemoteProviderSheet *sheet = f.editSheet();
    ASSERT_NE(sheet, nullptr);
    // The sheet builds just the rows that the provider's type needs, so these accessors return
    // null here. Code that handles both types has to check for that before using them.
    EXPECT_EQ(sheet->endpointField(), nullptr);
    EXPECT_EQ(sheet->modelPicker(), nullptr);
    EXPECT_EQ(sheet->keyField()->placeholderText(), QStringLiteral("Enter Azure API key"));
    EXPECT_EQ(child<QLineEdit>(sheet, QStringLiteral("region"))->text(), QStringLiteral("eastus"));
    EXPECT_EQ(child<QLineEdit>(sheet, QStringLiteral("region"))->placeholderText(), QStringLiteral("e.g., eastus"));
    EXPECT_NE(sheet->findChild<QLineEdit *>(QStringLiteral("deploymentName")), nullptr);
    EXPECT_FALSE(sheet->commitButton()->isEnabled()) << "no model, so never Done";
    // Without an endpoint there is nothing to ask, so opening the sheet starts no listing although
    // a key is stored.
    EXPECT_EQ(sheet->listing().listingsStarted(), 0);
    screenshot(sheet, QStringLiteral("speech-edit-azure"));
    QPointer<QDialog> open = sheet;
    click(child<SymbolButton>(sheet, QStringLiteral("close")));
    ASSERT_TRUE(waitUntil([&] { return open.isNull(); }));
    // Compares the whole provider, so a field the sheet filled in or reset without being asked
    // would be noticed too.
    EXPECT_EQ(f.settings->asrConfig().remoteProviders.first(), azure) << "closing stores nothing";
}

// Follows two models through one sheet: download tiny, download base, switch to base, delete tiny.
// The order matters, because the first download becomes the active model and an active model
// cannot be deleted until another one has taken its place.
TEST(SpeechModelsPane, LocalSheetDownloadsChoosesAndDeletesModels)
{
    SpeechPane f;
    FakeHub hub;
    // Declared after the hub, so it ends before the hub does and no download can be pointed at a
    // server that has gone.
    EndpointOverride endpoint(hub.endpoint());
    // The tiny file has 6 MiB so that its download is reported in steps, at least one of them
    // beyond 0.05, which the slot below waits for. For base 4096 bytes are enough, as its progress
    // is not looked at.
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", bytesOfSize(6 * 1024 * 1024)}, {"ggml-base.bin", bytesOfSize(4096, 'b')}});
    click(f.pane->row(QStringLiteral("local"))->editButton());
    LocalModelSheet *sheet = f.localSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(child<QLabel>(sheet, QStringLiteral("sheetTitle"))->text(), QStringLiteral("Local (on-device)"));
    EXPECT_EQ(sheet->size(), QSize(400, 400));
    ModelRow *tiny = sheet->row(QStringLiteral("whisper-tiny"));
    ModelRow *base = sheet->row(QStringLiteral("whisper-base"));
    ASSERT_TRUE(tiny && base);
    // Not the size of the file on the hub, which has 6 MiB here, so the text does not depend on
    // what the hub serves.
    EXPECT_EQ(tiny->state().sizeText, QStringLiteral("78 MB"));
    EXPECT_EQ(tiny->statusMarkSymbol(), QStringLiteral("circle"));
    EXPECT_DOUBLE_EQ(tiny->statusOpacity(), 0.3);
    EXPECT_TRUE(tiny->downloadButton()->isVisible());
    QTest::mouseClick(tiny, Qt::LeftButton);
    EXPECT_FALSE(f.repo().activeModelId().has_value()) << "a click on a model that is not downloaded does nothing";
    screenshot(sheet, QStringLiteral("speech-local-sheet-nothing-downloaded"));

    // Download with progress: the bar and the spinner show on that row only.
    bool shot = false;
    double seenFraction = -1;
    // The sheet is the context object, so the connection ends with it. That matters because the
    // slot uses rows that belong to the sheet. shot lets the body run once, on the first report
    // beyond 0.05. The bar is read inside the signal, so the row must have handled the same change
    // before.
    QObject::connect(&f.repo(), &ModelRepositoryBase::downloadStateChanged, sheet, [&] {
        const ModelDownloadState &state = f.repo().downloadState();
        if (state.isDownloading() && state.progress().fractionCompleted > 0.05 && !shot) {
            shot = true;
            // The bar counts in thousandths, so a value of 250 stands for a fraction of 0.25.
            seenFraction = tiny->progressBar()->value() / 1000.0;
            EXPECT_TRUE(tiny->progressBar()->isVisibleTo(sheet));
            EXPECT_TRUE(tiny->downloadSpinner()->isVisibleTo(sheet));
            EXPECT_FALSE(base->progressBar()->isVisibleTo(sheet));
            screenshot(sheet, QStringLiteral("speech-local-sheet-downloading"), false);
        }
    });
    click(tiny->downloadButton());
    // Waits for the repository and the row together: the checks below read both, and the row could
    // lag behind the repository's state.
    ASSERT_TRUE(waitUntil([&] { return f.repo().downloadState().isIdle() && tiny->state().isDownloaded; },
                          std::chrono::seconds(30)));
    EXPECT_TRUE(shot) << "progress was reported";
    EXPECT_GT(seenFraction, 0.0);
    EXPECT_FALSE(tiny->progressBar()->isVisibleTo(sheet));
    EXPECT_EQ(f.repo().activeModelId(), QStringLiteral("whisper-tiny")) << "the first download becomes active";
    EXPECT_EQ(f.loader->loads, 0) << "a download never loads";
    EXPECT_TRUE(tiny->removeButton()->isVisible());
    EXPECT_FALSE(tiny->removeButton()->isEnabled()) << "the active model cannot be deleted";

    click(base->downloadButton());
    ASSERT_TRUE(waitUntil([&] { return base->state().isDownloaded; }, std::chrono::seconds(30)));
    EXPECT_EQ(f.repo().activeModelId(), QStringLiteral("whisper-tiny")) << "a later download is not made active";
    EXPECT_EQ(base->removeButton()->symbol(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(base->removeButton()->tint(), style::onWindow(style::Color::green));
    // The events are sent straight to the button, so the hover look is tested without a pointer on
    // the screen and without depending on where it is.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(base->removeButton(), &enter);
    EXPECT_EQ(base->removeButton()->symbol(), QStringLiteral("trash")) << "a red trash under the pointer";
    EXPECT_EQ(base->removeButton()->tint(), style::onWindow(style::Color::red));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(base->removeButton(), &leave);
    EXPECT_EQ(base->removeButton()->symbol(), QStringLiteral("checkmark.circle.fill"));
    screenshot(sheet, QStringLiteral("speech-local-sheet-two-downloaded"));

    // Choosing loads; while it loads no other row can be chosen.
    f.loader->open = false;
    QTest::mouseClick(base, Qt::LeftButton);
    // The choice counts from the click on, before the model is loaded; the gate keeps that load
    // pending for the checks that follow.
    EXPECT_EQ(f.repo().activeModelId(), QStringLiteral("whisper-base"));
    ASSERT_TRUE(waitUntil([&] { return f.repo().loadingState().isLoading(); }));
    EXPECT_TRUE(base->loadSpinner()->isVisibleTo(sheet));
    EXPECT_FALSE(tiny->canSelect());
    // The click goes to the row itself, so this shows that the row ignores it, in addition to what
    // canSelect() reports.
    QTest::mouseClick(tiny, Qt::LeftButton);
    EXPECT_EQ(f.repo().activeModelId(), QStringLiteral("whisper-base"));
    f.loader->release();
    ASSERT_TRUE(waitUntil([&] { return f.repo().loadingState().isLoaded(); }));
    EXPECT_TRUE(f.settings->asrConfig().activeProvider.isNone()) << "choosing a model does not change the provider";

    // Deleting the other model after the question.
    click(tiny->removeButton());
    // This button was disabled while tiny was the active model. Now that base has taken over, the
    // same button asks its question.
    EXPECT_EQ(openConfirmation()->text(), QStringLiteral("Delete Whisper Tiny?"));
    EXPECT_EQ(openConfirmation()->informativeText(), QStringLiteral("This will remove the model from disk."));
    answerConfirmation(true);
    ASSERT_TRUE(waitUntil([&] { return !tiny->state().isDownloaded; }));
    EXPECT_TRUE(tiny->downloadButton()->isVisible());
    // Looks at the disk as well, because a row could stop saying "downloaded" while the files
    // stayed behind.
    EXPECT_FALSE(QDir(f.modelsBase() + QStringLiteral("/models/ggerganov/whisper.cpp/openai_whisper-tiny")).exists());

    click(child<QPushButton>(sheet, QStringLiteral("showFolder")));
    // The fixture's desktop records the folder instead of opening it, so the test sees the path
    // and no file manager starts. The list also shows that it was asked exactly once.
    EXPECT_EQ(f.fakes.desktop->openedFolders, QStringList{f.models->baseDirectory()});
    EXPECT_EQ(child<QPushButton>(sheet, QStringLiteral("showFolder"))->text(), QStringLiteral("Show in File Manager"));
    QPointer<QDialog> open = sheet;
    click(child<QPushButton>(sheet, QStringLiteral("done")));
    ASSERT_TRUE(waitUntil([&] { return open.isNull(); }));
    EXPECT_FALSE(f.pane->selectedProvider().has_value());
}

// A download that fails says why in its own row, until the next download starts.
TEST(SpeechModelsPane, AFailedDownloadSaysWhyInItsRow)
{
    SpeechPane f;
    FakeHub hub;
    EndpointOverride endpoint(hub.endpoint());
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-base.bin", bytesOfSize(4096, 'b')}}); // no tiny file
    click(f.pane->row(QStringLiteral("local"))->editButton());
    LocalModelSheet *sheet = f.localSheet();
    ASSERT_NE(sheet, nullptr);
    ModelRow *tiny = sheet->row(QStringLiteral("whisper-tiny"));
    ModelRow *base = sheet->row(QStringLiteral("whisper-base"));
    ASSERT_TRUE(tiny && base);
    EXPECT_FALSE(tiny->downloadError()->isVisibleTo(sheet)) << "nothing to say before a download";

    click(tiny->downloadButton());
    ASSERT_TRUE(waitUntil([&] { return f.repo().downloadState().isFailed(); }));
    settle();
    // The message names the missing file, and the row has to repeat the repository's words
    // unchanged. A shortened or reworded caption would fail the comparison below.
    const QString message = f.repo().downloadState().message();
    EXPECT_TRUE(message.contains(QStringLiteral("ggml-tiny.bin"))) << message.toStdString();
    EXPECT_TRUE(tiny->downloadError()->isVisibleTo(sheet));
    EXPECT_EQ(tiny->downloadError()->text(), message);
    EXPECT_FALSE(base->downloadError()->isVisibleTo(sheet)) << "only the failed model's row";
    EXPECT_TRUE(tiny->downloadButton()->isVisible()) << "it can be tried again";
    screenshot(sheet, QStringLiteral("speech-local-sheet-download-failed"));

    click(base->downloadButton());
    ASSERT_TRUE(waitUntil([&] { return base->state().isDownloaded; }, std::chrono::seconds(30)));
    // The failure of tiny is cleared by a download of base, another model: what clears it is the
    // start of a download, not a success of the failed one.
    EXPECT_FALSE(tiny->downloadError()->isVisibleTo(sheet)) << "a new download clears the old failure";
}

// A model folder without its file, or with a file shorter than a model header, is no
// download: its row offers the download, never the green check.
TEST(SpeechModelsPane, AModelFolderWithoutAWholeHeaderDoesNotLookDownloaded)
{
    SpeechPane f;
    const QString speech = f.modelsBase() + QStringLiteral("/models/ggerganov/whisper.cpp/");
    QDir().mkpath(speech + QStringLiteral("openai_whisper-tiny"));
    // One byte below the limit, to pin the boundary: a file of kMinimumFileSize - 1 bytes is no
    // model, whereas the stub placed further down is long enough to count.
    writeModelStub(speech + QStringLiteral("openai_whisper-base/ggml-base.bin"), WhisperModelDownloader::kMinimumFileSize - 1);
    // The files were written after the models store was built, so it has to look at the disk
    // again; without this the test would pass on outdated knowledge and prove nothing.
    f.repo().refresh();
    click(f.pane->row(QStringLiteral("local"))->editButton());
    LocalModelSheet *sheet = f.localSheet();
    ASSERT_NE(sheet, nullptr);
    settle();
    for (const char *id : {"whisper-tiny", "whisper-base"}) {
        SCOPED_TRACE(id);
        ModelRow *row = sheet->row(QString::fromLatin1(id));
        ASSERT_NE(row, nullptr);
        EXPECT_FALSE(row->state().isDownloaded);
        EXPECT_TRUE(row->downloadButton()->isVisible());
        EXPECT_FALSE(row->removeButton()->isVisible()) << "no green check";
    }
    EXPECT_EQ(f.pane->row(QStringLiteral("local"))->state().subtitle, QStringLiteral("No model downloaded"));
    screenshot(sheet, QStringLiteral("speech-local-sheet-empty-folder-not-downloaded"));

    // With the file of a header's length it counts.
    placeWhisperStub(f.modelsBase(), QStringLiteral("tiny"));
    // The sheet is open this time, so the refresh also has to reach rows that are already on the
    // screen.
    f.repo().refresh();
    settle();
    ModelRow *tiny = sheet->row(QStringLiteral("whisper-tiny"));
    EXPECT_TRUE(tiny->state().isDownloaded);
    EXPECT_EQ(tiny->removeButton()->symbol(), QStringLiteral("checkmark.circle.fill"));
}

// Whisper Tiny's row in the local sheet once its download from the hub has failed, or null
// when the sheet or the row is missing or the download never ends.
ModelRow *tinyRowAfterAFailedDownload(SpeechPane &f, LocalModelSheet *&sheet)
{
    click(f.pane->row(QStringLiteral("local"))->editButton());
    // Written before the first early return, so the caller's pointer shows whether the sheet was
    // missing or something later went wrong.
    sheet = f.localSheet();
    ModelRow *tiny = sheet ? sheet->row(QStringLiteral("whisper-tiny")) : nullptr;
    if (!tiny)
        return nullptr;
    click(tiny->downloadButton());
    if (!waitUntil([&] { return f.repo().downloadState().isFailed(); }))
        return nullptr;
    // The repository fails first and the row follows, so the row is handed out after it has had
    // time to show the message.
    settle();
    return tiny;
}

// A download whose bytes are not the listed ones is refused: its row says so, and nothing of
// it counts as downloaded.
TEST(SpeechModelsPane, ADownloadThatDoesNotMatchTheListingSaysSoInItsRow)
{
    SpeechPane f;
    FakeHub hub;
    EndpointOverride endpoint(hub.endpoint());
    const std::string listed = bytesOfSize(4096, 't');
    // The file served consists of 'x' and the listed hash is that of 4096 times 't'. Both have the
    // same length, so a comparison of sizes would accept the download and just the hash can tell
    // them apart.
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", bytesOfSize(4096, 'x'), FakeHub::Serve::redirect, -1, sha256Hex(listed)}});
    LocalModelSheet *sheet = nullptr;
    ModelRow *tiny = tinyRowAfterAFailedDownload(f, sheet);
    ASSERT_NE(tiny, nullptr);
    EXPECT_TRUE(tiny->downloadError()->isVisibleTo(sheet));
    EXPECT_EQ(tiny->downloadError()->text(), f.repo().downloadState().message());
    EXPECT_TRUE(tiny->downloadError()->text().contains(
        QStringLiteral("Removed: the download does not match the listing (the SHA-256 of ggml-tiny.bin differs)")))
        << tiny->downloadError()->text().toStdString();
    EXPECT_FALSE(tiny->state().isDownloaded);
    // The folder itself must be gone too, not just the file, so that no empty model folder stays
    // behind after a refusal.
    EXPECT_FALSE(QFileInfo::exists(f.modelsBase() + QStringLiteral("/models/ggerganov/whisper.cpp/openai_whisper-tiny")));
    screenshot(sheet, QStringLiteral("speech-local-sheet-download-not-as-listed"));
}

// The keyring waits on its unlock prompt: the window keeps taking events, the row and the
// edit sheet say they are reading, and both fill in when the keyring answers.
TEST(SpeechModelsPane, AKeyringThatWaitsHoldsUpNoWindow)
{
    // Holds lookups back until release() is called further down. That call is made from this same
    // thread, so if the pane or the sheet read the keyring on it, the test would hang and not get
    // that far.
    auto held = std::make_shared<HeldSecretStore>();
    ScopedKeychainBackend backend(held);
    RemoteASRProvider stored(QStringLiteral("id-Slow"), QStringLiteral("Slow"), RemoteASRProviderType::openai);
    stored.endpoint = QStringLiteral("https://api.openai.com/v1/audio/transcriptions");
    stored.model = QStringLiteral("whisper-1");
    // Stored directly in the held store before the pane exists; the key is there all along and is
    // merely slow to be handed out.
    held->store(KeychainStore::service, stored.keychainAccount(), "sk-slow");
    SpeechPane f;
    f.settings->mutateASRConfig([&](ASRProviderConfig &c) { c.remoteProviders.append(stored); });
    ASSERT_TRUE(waitUntil([&] { return held->waiting() >= 1; })) << "the keyring is asked, off the main thread";
    EXPECT_EQ(rowSubtitle(f.pane->row(stored.id)), QStringLiteral("OpenAI \u00B7 Reading the keyring\u2026"));

    // Events go on: timers fire and a sheet opens while the keyring has not answered.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    ASSERT_TRUE(waitUntil([&] { return ticks >= 3; }));
    click(f.pane->row(stored.id)->editButton());
    // Taken directly from the pane, since editSheet() would wait for the key that is still being
    // held back.
    auto *sheet = dynamic_cast<RemoteProviderSheet *>(f.pane->providerSheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->isReadingKey());
    // A disabled field keeps the user from typing a key that the late answer would then overwrite,
    // or that would hide the stored one.
    EXPECT_FALSE(sheet->keyField()->isEnabled());
    EXPECT_EQ(sheet->keyField()->placeholderText(), QStringLiteral("Reading the keyring\u2026"));
    EXPECT_FALSE(sheet->commitButton()->isEnabled()) << "Done would store an empty key";
    EXPECT_EQ(child<QLabel>(sheet, QStringLiteral("modelHint"))->text(),
              QStringLiteral("Models load once the stored key is read"));
    screenshot(sheet, QStringLiteral("speech-edit-sheet-reading-the-keyring"));

    held->release();
    ASSERT_TRUE(keyRead(sheet));
    EXPECT_EQ(sheet->keyField()->text(), QStringLiteral("sk-slow"));
    EXPECT_TRUE(sheet->keyField()->isEnabled());
    EXPECT_TRUE(sheet->commitButton()->isEnabled());
    // One release serves both readers: the row, which said that it was reading, and the sheet fill
    // in without being reopened.
    EXPECT_EQ(settledSubtitle(*f.pane, stored.id), QStringLiteral("OpenAI \u00B7 Configured"));
}

// No keyring service on the bus (the keychain reaches none): the pane says so up front, and
// a stored provider is not called "Not configured".
TEST(SpeechModelsPane, WithoutAKeyringServiceThePaneSaysSoAndCallsNoProviderUnconfigured)
{
    // A null backend stands for a desktop without a keyring service. It is set before the pane is
    // built, because the pane looks for the service when it opens.
    ScopedKeychainBackend none(nullptr);
    SpeechPane f;
    auto *note = child<ErrorCaption>(f.pane.get(), QStringLiteral("keyringNote"));
    ASSERT_TRUE(waitUntil([&] { return note->isVisible(); })) << "said before any provider is stored";
    EXPECT_EQ(note->text(), QStringLiteral("No keyring service is running (such as GNOME Keyring or KWallet): stored "
                                           "API keys can be neither read nor saved until one runs."));
    RemoteASRProvider stored(QStringLiteral("id-Work"), QStringLiteral("Work"), RemoteASRProviderType::openai);
    stored.model = QStringLiteral("whisper-1");
    f.settings->mutateASRConfig([&](ASRProviderConfig &c) { c.remoteProviders.append(stored); });
    // "Not configured" would claim that no key is stored, which cannot be known without a keyring.
    // The row therefore names the keyring as the cause.
    EXPECT_EQ(settledSubtitle(*f.pane, stored.id), QStringLiteral("OpenAI \u00B7 Keyring unavailable"));
    EXPECT_TRUE(note->isVisible());
    screenshot(f.pane.get(), QStringLiteral("speech-models-without-keyring-service"));
}

// A hub that refuses the file: the row says why first, in words, and wraps to the file name.
TEST(SpeechModelsPane, ARefusedDownloadShowsItsCauseInItsRow)
{
    SpeechPane f;
    FakeHub hub;
    EndpointOverride endpoint(hub.endpoint());
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", bytesOfSize(4096, 't'), FakeHub::Serve::forbidden}});
    LocalModelSheet *sheet = nullptr;
    ModelRow *tiny = tinyRowAfterAFailedDownload(f, sheet);
    ASSERT_NE(tiny, nullptr);
    // The cause comes before the file name, so that a narrow row shows the reason in its first
    // line even when the text has to wrap.
    const QString expected = QStringLiteral("The server denied access (HTTP 403): could not download ggml-tiny.bin");
    EXPECT_EQ(f.repo().downloadState().message(), expected);
    EXPECT_EQ(tiny->downloadError()->text(), expected);
    const QStringList lines = tiny->downloadError()->shownLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("The server denied access"))) << lines.first().toStdString();
    // 0x2026 is the ellipsis character that Qt puts where it cuts a text short, so its absence
    // from the shown lines means that the message is there in full.
    EXPECT_FALSE(lines.join(QLatin1Char(' ')).contains(QChar(0x2026))) << "wrapped whole, not cut";
    screenshot(sheet, QStringLiteral("speech-local-sheet-download-refused"));
}

// The active model that failed to load is what is broken: its row lets it be deleted.
TEST(SpeechModelsPane, AnActiveModelThatFailedToLoadCanBeDeletedFromItsRow)
{
    SpeechPane f({QStringLiteral("tiny")});
    // Set after the pane was built with tiny on disk. The model thus counts as downloaded and
    // active, and the failure shows when a load is attempted.
    f.loader->failure = "model file is too small to be a ggml model";
    click(f.pane->row(QStringLiteral("local"))->editButton());
    LocalModelSheet *sheet = f.localSheet();
    ASSERT_NE(sheet, nullptr);
    ModelRow *tiny = sheet->row(QStringLiteral("whisper-tiny"));
    ASSERT_NE(tiny, nullptr);
    ASSERT_EQ(f.repo().activeModelId(), QStringLiteral("whisper-tiny"));
    EXPECT_FALSE(tiny->removeButton()->isEnabled()) << "not before a load failed";

    // The load error does not come out of this call: it is kept in loadingState(), where the rows
    // find it. A failed download, in contrast, throws out of its task.
    runTask(f.repo().loadActiveModel());
    ASSERT_TRUE(f.repo().loadingState().isFailed());
    // An active model is normally protected from deletion. A failed load lifts that, as the user
    // would otherwise be stuck with a broken file that can be neither used nor replaced.
    ASSERT_TRUE(waitUntil([&] { return tiny->removeButton()->isEnabled(); }));
    click(tiny->removeButton());
    EXPECT_EQ(openConfirmation()->text(), QStringLiteral("Delete Whisper Tiny?"));
    answerConfirmation(true);
    ASSERT_TRUE(waitUntil([&] { return !tiny->state().isDownloaded; }));
    EXPECT_FALSE(QDir(f.modelsBase() + QStringLiteral("/models/ggerganov/whisper.cpp/openai_whisper-tiny")).exists());
    EXPECT_TRUE(tiny->downloadButton()->isVisible()) << "it can be downloaded again";
    // Deleting the model also clears the failed state; otherwise the old load error would outlast
    // the file it was about.
    EXPECT_TRUE(f.repo().loadingState().isIdle());
}

// A failed load has to show in two places, the pane's local row and the model's own row in the
// sheet, and both must stop presenting the model as the one in use. A later load that succeeds has
// to take the message away while the sheet stays open.
TEST(SpeechModelsPane, AModelThatCannotBeLoadedSaysSoInItsRow)
{
    SpeechPane f({QStringLiteral("tiny")});
    f.loader->failure = "bad magic: not a ggml whisper model file";
    ASSERT_EQ(f.repo().activeModelId(), QStringLiteral("whisper-tiny"));
    runTask(f.repo().loadActiveModel());
    ASSERT_TRUE(f.repo().loadingState().isFailed());
    settle();
    EXPECT_EQ(f.pane->row(QStringLiteral("local"))->state().subtitle,
              QStringLiteral("Whisper Tiny \u00b7 could not be loaded"))
        << "the pane does not name it as the model in use";
    click(f.pane->row(QStringLiteral("local"))->editButton());
    LocalModelSheet *sheet = f.localSheet();
    ASSERT_NE(sheet, nullptr);
    ModelRow *tiny = sheet->row(QStringLiteral("whisper-tiny"));
    ModelRow *base = sheet->row(QStringLiteral("whisper-base"));
    ASSERT_TRUE(tiny && base);
    settle();
    EXPECT_EQ(tiny->statusMarkSymbol(), QString::fromLatin1(loadFailureSymbol)) << "it does not look active";
    EXPECT_TRUE(tiny->downloadError()->isVisibleTo(sheet));
    // The same caption serves failed downloads and failed loads. The words in front of the
    // loader's message tell the user which of the two happened.
    EXPECT_EQ(tiny->downloadError()->text(),
              QStringLiteral("Could not be loaded: bad magic: not a ggml whisper model file"));
    EXPECT_FALSE(base->downloadError()->isVisibleTo(sheet));
    screenshot(sheet, QStringLiteral("speech-local-sheet-model-failed-to-load"));

    // The loader reads this on each call, so clearing it is enough to make the next load succeed.
    f.loader->failure.reset();
    runTask(f.repo().loadActiveModel());
    settle();
    EXPECT_EQ(tiny->statusMarkSymbol(), QStringLiteral("checkmark.circle.fill")) << "loaded: active again";
    EXPECT_FALSE(tiny->downloadError()->isVisibleTo(sheet));
}

// The download state belongs to the repository and is shared by its views. The sheet therefore
// cannot show a failed state just because it finds one; it has to know whether the download was
// its own.
TEST(SpeechModelsPane, AFailureOfADownloadAnotherViewRanIsNotShownInTheSheet)
{
    SpeechPane f;
    FakeHub hub;
    EndpointOverride endpoint(hub.endpoint());
    hub.addRepo("ggerganov/whisper.cpp", {}); // no files: every download fails
    // The wizard's download, minutes before.
    EXPECT_ANY_THROW(runTask(f.repo().download(QStringLiteral("whisper-tiny"))));
    // Makes sure that the old failure is still there when the sheet opens. Were it already
    // cleared, the missing message below would prove nothing.
    ASSERT_TRUE(f.repo().downloadState().isFailed());
    click(f.pane->row(QStringLiteral("local"))->editButton());
    LocalModelSheet *sheet = f.localSheet();
    ASSERT_NE(sheet, nullptr);
    settle();
    EXPECT_FALSE(sheet->row(QStringLiteral("whisper-tiny"))->downloadError()->isVisibleTo(sheet))
        << "the message belongs to the view that ran the download";
}

namespace {

// The co_return after the throw is not reached, but it makes this function a coroutine. The
// exception is thus stored in the returned task and comes out when the task is awaited, instead of
// leaving the call itself as it would from a plain function.
QCoro::Task<> refuse(ModelRepositoryError refusal)
{
    throw refusal;
    co_return;
}

// Fails after the gate opens, which leaves time to destroy the guard while the task is pending.
// The gate is taken by reference, so it has to outlive the task. The co_await makes this a
// coroutine, so no co_return is needed.
QCoro::Task<> refuseLater(Gate &gate)
{
    co_await gate.wait();
    throw ModelRepositoryError::downloadInProgress();
}

} // namespace

// A refused download (another one runs, or the registry does not list the model) says why in
// the model's row.
TEST(SpeechModelsPane, ARefusedDownloadSaysWhyInItsRow)
{
    for (const ModelRepositoryError &refusal :
         {ModelRepositoryError::downloadInProgress(), ModelRepositoryError::modelNotFound(QStringLiteral("whisper-tiny"))}) {
        SCOPED_TRACE(refusal.message().toStdString());
        PaneFixture f;
        // Takes the functions through which a sheet reaches the repository and swaps just the
        // download below. The rows still list the repository's models, while the refusal comes
        // without a second download or a missing registry entry having to be arranged.
        LocalModelsAccess access = localModelsAccess(f.models->transcription());
        // Captured by value, so the function does not depend on the loop variable for as long as
        // the sheet keeps it.
        access.download = [refusal](QString) { return refuse(refusal); };
        LocalModelSheet sheet(QStringLiteral("Local (on-device)"), access, {}, [] {});
        sheet.show();
        ModelRow *tiny = sheet.row(QStringLiteral("whisper-tiny"));
        ModelRow *base = sheet.row(QStringLiteral("whisper-base"));
        ASSERT_TRUE(tiny && base);
        click(tiny->downloadButton());
        ASSERT_TRUE(waitUntil([&] { return tiny->downloadError()->isVisibleTo(&sheet); }));
        EXPECT_EQ(tiny->downloadError()->text(), refusal.message());
        EXPECT_FALSE(base->downloadError()->isVisibleTo(&sheet));
    }
}

// runThen hands a failure to its handler while the guard lives, and logs it when it has none.
TEST(LocalModels, RunThenHandsOnOrLogsAFailure)
{
    ::testing::internal::CaptureStdout();
    // No guard and no handler: the failure has nowhere to go but the log. refuse() fails without
    // waiting, so the line is already written when the captured output is read.
    runThen(refuse(ModelRepositoryError::downloadInProgress()), nullptr, {});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Models] Download already in progress\n");

    QObject guard;
    QString handed;
    bool ran = false;
    runThen(refuse(ModelRepositoryError::modelNotFound(QStringLiteral("x"))), &guard, [&] { ran = true; },
            [&](const QString &message) { handed = message; });
    EXPECT_EQ(handed, QStringLiteral("Model not found: x"));
    // The follow-up runs after a failure too, not just after a success, so code passed there must
    // not assume that the task did its work.
    EXPECT_TRUE(ran);

    Gate gate;
    auto gone = std::make_unique<QObject>();
    handed.clear();
    ran = false;
    // Starts while the guard still lives and stays pending at the gate. Destroying the guard
    // before the gate opens is the point of the test; the other way round both callbacks would be
    // allowed to run.
    runThen(refuseLater(gate), gone.get(), [&] { ran = true; }, [&](const QString &message) { handed = message; });
    gone.reset();
    gate.open();
    EXPECT_TRUE(handed.isEmpty()) << "not after its guard went";
    // Neither callback may run, not even the follow-up, since both could touch objects that went
    // together with the guard.
    EXPECT_FALSE(ran);
}

// A model deleted (or put back) on disk while the application runs: the pane and the sheet
// look again each time they are shown.
TEST(SpeechModelsPane, APaneOrSheetShownAgainSaysWhatIsOnDiskNow)
{
    SpeechPane f({QStringLiteral("tiny")});
    const QString tinyFolder = f.modelsBase() + QStringLiteral("/models/ggerganov/whisper.cpp/openai_whisper-tiny");
    ASSERT_TRUE(f.pane->row(QStringLiteral("local"))->state().isConfigured);

    // The pane hidden (another tab), the model deleted, the pane shown again.
    f.pane->hide();
    ASSERT_TRUE(QDir(tinyFolder).removeRecursively());
    // The test does not call refresh() here, so it is the showing of the pane that has to make the
    // models store look at the disk.
    f.pane->show();
    settle();
    EXPECT_FALSE(f.pane->row(QStringLiteral("local"))->state().isConfigured) << "no model on disk to use";

    // Put back while the sheet is closed; the sheet opened shows it downloaded.
    placeWhisperStub(f.modelsBase(), QStringLiteral("tiny"));
    // Opening the sheet has to notice the file as well: it was put back after the pane was last
    // shown, so the store's latest knowledge is that the model is missing.
    click(f.pane->row(QStringLiteral("local"))->editButton());
    LocalModelSheet *sheet = f.localSheet();
    ASSERT_NE(sheet, nullptr);
    settle();
    EXPECT_TRUE(sheet->row(QStringLiteral("whisper-tiny"))->state().isDownloaded);

    // Deleted while the sheet is hidden: shown again, the row offers the download.
    sheet->hide();
    ASSERT_TRUE(QDir(tinyFolder).removeRecursively());
    // hide() kept the sheet object, so the same pointer is shown again. This checks that a sheet
    // looks at the disk whenever it is shown and not just when it is created.
    sheet->show();
    settle();
    ModelRow *tiny = sheet->row(QStringLiteral("whisper-tiny"));
    EXPECT_FALSE(tiny->state().isDownloaded);
    EXPECT_TRUE(tiny->downloadButton()->isVisible());
    screenshot(sheet, QStringLiteral("speech-local-sheet-shown-again-model-deleted-on-disk"));
}

namespace {

// A speech pane over a keyring service of the test's own (the session bus is set before the
// keychain first connects).
struct PrivateKeyringPane {
    // Declared first, so it is built before the backend, which must connect to this bus, and
    // destroyed after it, so the keychain's backend is gone before its bus is.
    PrivateBus bus;
    ScopedKeychainBackend backend{std::make_shared<LibsecretStore>()};
};

// Reads the label through a store of its own, apart from the pane's. One matching item gives its
// label; otherwise the result is a count such as "0 items" or "2 items", so a lost or doubled item
// shows up as such in the failed comparison.
QString labelOf(const QString &account)
{
    const QStringList labels = LibsecretStore().labels(KeychainStore::service, account);
    return labels.size() == 1 ? labels.first() : QStringLiteral("%1 items").arg(labels.size());
}

} // namespace

// A keyring that stops answering while Done stores a changed key (its daemon paused): the
// window goes on answering, the sheet says it is storing with Done off, and the key is in
// place once the keyring answers again.
TEST(SpeechModelsPane, AKeyringThatHangsOnDoneHoldsUpNoWindowAndLosesNoKey)
{
    PrivateKeyringPane keyring;
    ASSERT_TRUE(keyring.bus.running());
    ASSERT_TRUE(keyring.bus.startKeyring(QStringLiteral("hanging"), "password"));
    SpeechPane f;
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"data":[{"id":"whisper-1"}]})"));
    const RemoteASRProvider stored = f.addStoredProvider(QStringLiteral("Work"), RemoteASRProviderType::openai,
                                                         server.url("/v1/audio/transcriptions"),
                                                         QStringLiteral("whisper-1"), QStringLiteral("sk-old"));
    click(f.pane->row(stored.id)->editButton());
    RemoteProviderSheet *sheet = f.editSheet();
    ASSERT_NE(sheet, nullptr);
    // The old key must have been read before the daemon is stopped. Otherwise the sheet would be
    // stuck in reading and the test would not reach the write it is about.
    ASSERT_EQ(sheet->keyField()->text(), QStringLiteral("sk-old"));
    clearField(sheet->keyField());
    typeInto(sheet->keyField(), QStringLiteral("sk-new"));

    const qint64 daemon = keyring.bus.keyringPid();
    // SIGSTOP freezes the daemon but leaves its bus connection open, so calls hang without an
    // answer. Ending the process would make them fail instead, which is a different case.
    ASSERT_EQ(::kill(pid_t(daemon), SIGSTOP), 0);
    QPointer<QDialog> open = sheet;
    click(sheet->commitButton());
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    // From here until the daemon is resumed the results are just collected. An ASSERT in between
    // would leave the function with the daemon still stopped, and the clean-up could then hang on
    // it.
    const bool answering = waitUntil([&] { return ticks >= 5; });
    const bool writing = sheet->isWritingKey();
    const bool doneOff = !sheet->commitButton()->isEnabled();
    const QString doneText = sheet->commitButton()->text();
    ::kill(pid_t(daemon), SIGCONT);
    EXPECT_TRUE(answering) << "the main loop runs while the keyring does not answer";
    EXPECT_TRUE(writing);
    EXPECT_TRUE(doneOff);
    EXPECT_EQ(doneText, QStringLiteral("Storing the key\u2026"));
    // No second click is needed: the write that was hanging goes through once the daemon runs
    // again, and the sheet ends after it, not before.
    ASSERT_TRUE(waitUntil([&] { return open.isNull(); }));
    EXPECT_EQ(f.storedKey(stored.keychainAccount()), QStringLiteral("sk-new"));
}

// A provider renamed without touching its key: the keyring item's label follows the name.
TEST(SpeechModelsPane, TheKeyringLabelFollowsARename)
{
    PrivateKeyringPane keyring;
    ASSERT_TRUE(keyring.bus.running());
    ASSERT_TRUE(keyring.bus.startKeyring(QStringLiteral("labels"), "password"));
    SpeechPane f;
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"data":[{"id":"whisper-1"}]})"));
    RemoteASRProvider stored(QStringLiteral("id-Work"), QStringLiteral("Work"), RemoteASRProviderType::openai);
    stored.endpoint = server.url("/v1/audio/transcriptions");
    stored.model = QStringLiteral("whisper-1");
    // Saved with its label here, instead of through addStoredProvider, so that the item starts
    // with the text that apiKeyItemLabel builds for the old name.
    KeychainStore::save(QStringLiteral("sk-work"), stored.keychainAccount(),
                        apiKeyItemLabel(QStringLiteral("OpenAI"), QStringLiteral("Work")));
    f.accountsUsed.append(stored.keychainAccount());
    f.settings->mutateASRConfig([&](ASRProviderConfig &c) { c.remoteProviders.append(stored); });
    // Checks the starting point, so that the comparison after the rename shows a change and not a
    // label that was wrong from the start.
    ASSERT_EQ(labelOf(stored.keychainAccount()), QStringLiteral("Quillmere: API key of OpenAI provider Work"));

    click(f.pane->row(stored.id)->editButton());
    RemoteProviderSheet *sheet = f.editSheet();
    ASSERT_NE(sheet, nullptr);
    clearField(sheet->nameField());
    typeInto(sheet->nameField(), QStringLiteral("Personal"));
    QPointer<QDialog> open = sheet;
    click(sheet->commitButton());
    ASSERT_TRUE(waitUntil([&] { return open.isNull(); }));
    // labelOf returns a label only if there is exactly one item, so this also shows that the
    // rename changed the existing item and did not add a second one beside it.
    EXPECT_EQ(labelOf(stored.keychainAccount()), QStringLiteral("Quillmere: API key of OpenAI provider Personal"));
    EXPECT_EQ(f.storedKey(stored.keychainAccount()), QStringLiteral("sk-work")) << "the key itself unchanged";
}

// A keyring that runs and fails every call after a while, with three stored providers whose
// rows read their keys as the pane opens (and its probe of the keyring): the edit sheet says
// the keyring's failure as soon as its own read fails, not after the other reads' failures,
// and its key is read only once.
TEST(SpeechModelsPane, AnEditSheetOverAKeyringThatFailsSlowlySaysSoWithinItsOwnRead)
{
    PrivateKeyringPane keyring;
    ASSERT_TRUE(keyring.bus.running());
    ASSERT_TRUE(keyring.bus.startFailingKeyring(QStringLiteral(QUILLMERE_FAILING_SECRETS), 1000,
                                                QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                QStringLiteral("the disk is full")));
    SpeechPane f;
    const QString endpoint = QStringLiteral("https://api.openai.com/v1/audio/transcriptions");
    // The providers get no key. The keyring could not store one, and the rows ask for a key by
    // account whether or not there is one.
    for (const char *name : {"Alpha", "Beta", "Gamma"})
        f.addStoredProvider(QString::fromLatin1(name), RemoteASRProviderType::openai, endpoint,
                            QStringLiteral("whisper-1"), QString());
    // Opened at once, while the rows' reads are still pending, and for the provider added last, so
    // its read is the one most likely to stand behind the others.
    click(f.pane->row(QStringLiteral("id-Gamma"))->editButton());
    auto *sheet = dynamic_cast<RemoteProviderSheet *>(f.pane->providerSheet());
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(keyRead(sheet));
    // Taken as the first thing after the sheet's read has ended, before other steps let further
    // answers come in and raise the count.
    const int searchesAnswered = keyring.bus.failingKeyringCount(QStringLiteral("answered SearchItems"));
    EXPECT_LE(searchesAnswered, 4) << "the sheet's answer came after other reads' failures";
    EXPECT_EQ(child<ErrorCaption>(sheet, QStringLiteral("keyError"))->text().toStdString(),
              "The stored key could not be read: The keyring failed: the disk is full. It is kept unless you enter a "
              "new key.");
    EXPECT_TRUE(sheet->keyField()->isEnabled());
    // Lets the four expected searches finish before the received ones are counted, so that a
    // second read of an account started by a late answer has had a chance to show.
    ASSERT_TRUE(waitUntil([&] { return keyring.bus.failingKeyringCount(QStringLiteral("answered SearchItems")) >= 4; }));
    // Three rows and one probe make four searches. The sheet for "id-Gamma" adds none, because it
    // shares the read that its row has already started; a read of its own would make it five.
    EXPECT_EQ(keyring.bus.failingKeyringCount(QStringLiteral("received SearchItems")), 4) << "one read per account";
}
