// The LLM Models pane and its sheets as a user drives them, over real settings and models
// stores, the session keyring, a generated chat model and fake OpenAI and Anthropic
// servers; and the next dictation (fake microphone and paster) taking the correction path
// the pane chose.
#include "dictation/Fakes.h"
#include "PaneFixture.h"
#include "engine/llm/ModelFiles.h"
#include "models/ModelsFeature.h"
#include "providers/FakeHttpServer.h"
#include "providers/ModelFixtures.h"
#include "settings/LLMModelsSettingsView.h"
#include "ui/ModelRow.h"
#include "ui/SwitchControl.h"
#include "support/HeldSecretStore.h"

#include <QLabel>
#include <QSignalSpy>
#include "ui/ErrorCaption.h"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

const QString kChatFolder = QStringLiteral("/models/HuggingFaceTB/SmolLM2-135M-Instruct-GGUF");

struct LLMPane : PaneFixture {
    std::unique_ptr<LLMModelsSettingsView> pane;

    // generatedModel: a small generated GGUF chat model sits in the correction model's folder.
    explicit LLMPane(bool correctionOn = true, bool generatedModel = false)
    {
        if (generatedModel) {
            QDir().mkpath(modelsBase() + kChatFolder);
            testmodels::writeTestModel((modelsBase() + kChatFolder + QStringLiteral("/chat-F32.gguf")).toStdString(),
                                       testmodels::ModelShape{}, engine::TensorType::F32, 7);
            build();
        }
        settings->setCorrectionEnabled(correctionOn);
        showPane();
    }
    ~LLMPane() { pane.reset(); }

    void showPane()
    {
        pane = std::make_unique<LLMModelsSettingsView>(*settings, *models, platform);
        pane->resize(440, 420);
        pane->show();
        settle();
    }
    LLMModelRepository &repo() { return models->correction(); }
    RemoteProviderSheet *addSheet() { return dynamic_cast<RemoteProviderSheet *>(pane->addSheet()); }
    // The edit sheet once it has read its stored key.
    RemoteProviderSheet *editSheet()
    {
        auto *sheet = dynamic_cast<RemoteProviderSheet *>(pane->providerSheet());
        keyRead(sheet);
        return sheet;
    }
    RemoteLLMProvider addStoredProvider(const QString &name, RemoteLLMProviderType type, const QString &endpoint,
                                        const QString &model, const QString &key)
    {
        const RemoteLLMProvider provider{QStringLiteral("id-") + name, name, type, endpoint, model};
        if (!key.isEmpty())
            storeKey(key, provider.keychainAccount());
        accountsUsed.append(provider.keychainAccount());
        settings->mutateLLMConfig([&](LLMProviderConfig &c) { c.remoteProviders.append(provider); });
        return provider;
    }
};

struct Vendor {
    RemoteLLMProviderType type;
    QString menuTitle;
    QString defaultEndpoint;
    std::string modelsBody;
    QStringList pickerEntries;
    QString chosen;
    // The headers the vendor's listing request carries with the key "k-1".
    std::vector<std::pair<std::string, std::string>> headers;
};

std::vector<Vendor> vendors()
{
    return {
        {RemoteLLMProviderType::openai, "OpenAI", "https://api.openai.com/v1",
         R"({"object":"list","data":[{"id":"gpt-4o-mini"},{"id":"whisper-1"},{"id":"gpt-4o"}]})",
         {"Select a model", "gpt-4o-mini", "gpt-4o"}, "gpt-4o", {{"Authorization", "Bearer k-1"}}},
        {RemoteLLMProviderType::anthropic, "Anthropic", "https://api.anthropic.com/v1",
         R"({"data":[{"id":"claude-b","display_name":"Claude B"},{"id":"claude-a","display_name":"Claude A"}],"has_more":false})",
         {"Select a model", "Claude B", "Claude A"}, "claude-a",
         {{"x-api-key", "k-1"}, {"anthropic-version", "2023-06-01"}}},
    };
}

} // namespace

TEST(LLMModelsPane, SwitchStoresCorrectionAndHidesTheListWhileOff)
{
    LLMPane f(false);
    SwitchControl *toggle = f.pane->correctionSwitch();
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(child<QLabel>(f.pane.get(), QStringLiteral("paneTitle"))->text(), QStringLiteral("LLM Text Correction"));
    auto *placeholder = child<QLabel>(f.pane.get(), QStringLiteral("placeholder"));
    EXPECT_TRUE(placeholder->isVisible());
    EXPECT_EQ(placeholder->text(), QStringLiteral("Enable LLM correction to configure providers"));
    EXPECT_FALSE(child<QWidget>(f.pane.get(), QStringLiteral("providerList"))->isVisible());
    EXPECT_TRUE(f.pane->addMenuButton()->isEnabled()) << "usable while off";
    EXPECT_EQ(f.pane->addMenuButton()->width(), 24);
    EXPECT_GE(f.pane->addMenuButton()->mapTo(f.pane.get(), QPoint()).x()
                  - (toggle->mapTo(f.pane.get(), QPoint()).x() + toggle->width()),
              8)
        << "the switch and the + do not touch";
    screenshot(f.pane.get(), QStringLiteral("llm-models-correction-off"));

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(f.settings->correctionEnabled());
    EXPECT_FALSE(placeholder->isVisible());
    EXPECT_TRUE(child<QWidget>(f.pane.get(), QStringLiteral("providerList"))->isVisible());
    ProviderRow *local = f.pane->row(QStringLiteral("local"));
    EXPECT_EQ(local->state().name, QStringLiteral("Local (on-device)"));
    EXPECT_EQ(local->state().subtitle, QStringLiteral("No model downloaded"));
    EXPECT_TRUE(child<QLabel>(f.pane.get(), QStringLiteral("emptyHint"))->isVisible());
    screenshot(f.pane.get(), QStringLiteral("llm-models-correction-on"));

    f.pane.reset();
    f.build();
    EXPECT_TRUE(f.settings->correctionEnabled()) << "stored at once";
    f.showPane();
    EXPECT_TRUE(f.pane->correctionSwitch()->isChecked());
    QTest::mouseClick(f.pane->correctionSwitch(), Qt::LeftButton);
    EXPECT_FALSE(f.settings->correctionEnabled());
}

TEST(LLMModelsPane, ActivatingLocalLoadsTheGeneratedModelAndARemoteOneUnloadsIt)
{
    REQUIRE_KEYRING();
    LLMPane f(true, true);
    const RemoteLLMProvider remote = f.addStoredProvider(QStringLiteral("Cloud"), RemoteLLMProviderType::openai,
                                                         QStringLiteral("https://api.openai.com/v1"),
                                                         QStringLiteral("gpt-4o"), QStringLiteral("sk-c"));
    const RemoteLLMProvider keyOnly = f.addStoredProvider(QStringLiteral("NoModel"), RemoteLLMProviderType::anthropic,
                                                          QStringLiteral("https://api.anthropic.com/v1"), QString(),
                                                          QStringLiteral("sk-n"));
    ProviderRow *local = f.pane->row(QStringLiteral("local"));
    EXPECT_EQ(local->state().subtitle, QStringLiteral("SmolLM2 135M"));
    EXPECT_EQ(settledSubtitle(*f.pane, keyOnly.id), QStringLiteral("Anthropic \u00B7 Not configured"))
        << "a key without a model is not enough";
    EXPECT_FALSE(f.pane->row(keyOnly.id)->statusButton()->isEnabled());

    // While the model loads, the row says so and every row is disabled.
    std::optional<ProviderRowState> whileLoading;
    bool remoteUsableWhileLoading = true;
    QObject::connect(&f.repo(), &ModelRepositoryBase::loadingStateChanged, f.pane.get(), [&] {
        if (f.repo().loadingState().isLoading() && !whileLoading) {
            whileLoading = local->state();
            remoteUsableWhileLoading = f.pane->row(remote.id)->statusButton()->isEnabled();
        }
    });
    click(local->statusButton());
    EXPECT_TRUE(f.settings->llmConfig().activeProvider.isLocal());
    ASSERT_TRUE(waitUntil([&] { return whileLoading.has_value(); }));
    EXPECT_TRUE(whileLoading->isLoading);
    EXPECT_EQ(whileLoading->subtitle, QStringLiteral("Loading model..."));
    EXPECT_FALSE(remoteUsableWhileLoading);
    ASSERT_TRUE(waitUntil([&] { return !f.pane->isSettingUp(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(f.repo().loadingState().isLoaded()) << f.repo().loadingState().description().toStdString();
    EXPECT_NE(f.repo().loadedInstance(), nullptr);

    click(f.pane->row(remote.id)->statusButton());
    EXPECT_EQ(f.settings->llmConfig().activeProvider, ActiveLLMProvider::remote(remote.id));
    ASSERT_TRUE(waitUntil([&] { return f.repo().loadedInstance() == nullptr; }));
    EXPECT_TRUE(f.repo().loadingState().isIdle());

    // Switching correction off keeps the provider and its choice.
    QTest::mouseClick(f.pane->correctionSwitch(), Qt::LeftButton);
    EXPECT_EQ(f.settings->llmConfig().activeProvider, ActiveLLMProvider::remote(remote.id));
    EXPECT_EQ(f.settings->llmConfig().remoteProviders.size(), 2);
}

TEST(LLMModelsPane, AddSheetsOfBothVendorsListThroughTheirOwnClient)
{
    REQUIRE_KEYRING();
    for (const Vendor &vendor : vendors()) {
        SCOPED_TRACE(vendor.menuTitle.toStdString());
        LLMPane f;
        FakeHttpServer server;
        server.respond(ScriptedResponse::json(200, vendor.modelsBody));
        chooseAddMenuItem(*f.pane, vendor.menuTitle);
        RemoteProviderSheet *sheet = f.addSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->size(), QSize(400, 380));
        EXPECT_EQ(child<QLabel>(sheet, QStringLiteral("sheetTitle"))->text(),
                  QStringLiteral("Add %1 Provider").arg(vendor.menuTitle));
        EXPECT_EQ(sheet->nameField()->placeholderText(), QStringLiteral("e.g., My ") + vendor.menuTitle);
        EXPECT_EQ(sheet->endpointField()->text(), vendor.defaultEndpoint);
        EXPECT_EQ(sheet->endpointField()->cursorPosition(), 0) << "the endpoint shows its start";
        EXPECT_FALSE(sheet->keyField()->placeholderText().isEmpty());
        EXPECT_EQ(sheet->findChild<QLineEdit *>(QStringLiteral("language")), nullptr);
        typeInto(sheet->nameField(), QStringLiteral("Mine"));
        EXPECT_FALSE(sheet->commitButton()->isEnabled());

        clearField(sheet->endpointField());
        typeInto(sheet->endpointField(), server.url("/v1"));
        QTest::keyClick(sheet->endpointField(), Qt::Key_Return);
        typeInto(sheet->keyField(), QStringLiteral("k-1"));
        ASSERT_TRUE(waitUntil([&] { return sheet->listing().listingsStarted() == 1; }));
        ASSERT_TRUE(listingSettled(sheet));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/v1/models");
        for (const auto &[name, value] : vendor.headers)
            EXPECT_EQ(requests[0].header(name), value) << name;
        if (vendor.type == RemoteLLMProviderType::anthropic) {
            EXPECT_FALSE(requests[0].hasHeader("Authorization"));
        }
        EXPECT_EQ(pickerEntries(sheet), vendor.pickerEntries);
        pickModel(sheet, vendor.chosen);
        screenshot(sheet, QStringLiteral("llm-add-%1-model-list").arg(vendor.menuTitle.toLower()));

        QPointer<QDialog> open = sheet;
        click(sheet->commitButton());
        ASSERT_TRUE(waitUntil([&] { return open.isNull(); }));
        ASSERT_EQ(f.settings->llmConfig().remoteProviders.size(), 1);
        const RemoteLLMProvider added = f.settings->llmConfig().remoteProviders[0];
        EXPECT_EQ(added.type, vendor.type);
        EXPECT_EQ(added.name, QStringLiteral("Mine"));
        EXPECT_EQ(added.endpoint, server.url("/v1"));
        EXPECT_EQ(added.model, vendor.chosen);
        EXPECT_EQ(f.storedKey(added.keychainAccount()), QStringLiteral("k-1"));
        EXPECT_EQ(added.keychainAccount(), QStringLiteral("llm.%1.%2.apiKey").arg(rawValue(vendor.type), added.id));
        EXPECT_EQ(settledSubtitle(*f.pane, added.id), vendor.menuTitle + QStringLiteral(" \u00B7 Configured"));
        EXPECT_TRUE(f.settings->llmConfig().activeProvider.isNone());
    }
}

// A key the vendor refuses: its own message, the status in words, wrapped whole in the
// sheet; the hint says the listing failed rather than asking for a key.
TEST(LLMModelsPane, AVendorsRefusalShowsInWords)
{
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(
        401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"));
    LLMPane f;
    RemoteProviderSheet *sheet = openFilledAddSheet(*f.pane, QStringLiteral("Anthropic"), server.url("/v1"),
                                                    QStringLiteral("sk-ant-wrong"));
    ASSERT_NE(sheet, nullptr);
    typeInto(sheet->nameField(), QStringLiteral("Work"));
    ASSERT_TRUE(waitUntil([&] { return sheet->listing().error().has_value(); }));
    settle();
    auto *caption = child<ErrorCaption>(sheet, QStringLiteral("modelError"));
    const QString expected = QStringLiteral("API error: The server refused the API key (HTTP 401): invalid x-api-key");
    EXPECT_EQ(caption->text(), expected);
    EXPECT_TRUE(caption->isVisible());
    // Wrapped whole: the lines hold every character of the message, nothing cut.
    QString shown = caption->shownLines().join(QString());
    QString whole = expected;
    EXPECT_EQ(shown.remove(QLatin1Char(' ')), whole.remove(QLatin1Char(' ')));
    auto *hint = child<QLabel>(sheet, QStringLiteral("modelHint"));
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(), QStringLiteral("Models could not be loaded (see below)"));
    screenshot(sheet, QStringLiteral("remote-sheet-refused-key"));
}

// A provider added in Settings is not made active: with the switch on, the pane says beside
// it that correction will not run until a provider is chosen.
TEST(LLMModelsPane, OnWithoutAChosenProviderSaysCorrectionWillNotRun)
{
    REQUIRE_KEYRING();
    LLMPane f(false);
    auto *note = child<QLabel>(f.pane.get(), QStringLiteral("correctionIdleNote"));
    EXPECT_FALSE(note->isVisible()) << "off: nothing to say";
    const RemoteLLMProvider added = f.addStoredProvider(QStringLiteral("Work"), RemoteLLMProviderType::openai,
                                                        QStringLiteral("https://api.openai.com/v1"),
                                                        QStringLiteral("gpt-4o"), QStringLiteral("sk-w"));
    QTest::mouseClick(f.pane->correctionSwitch(), Qt::LeftButton);
    ASSERT_TRUE(f.settings->correctionEnabled());
    EXPECT_TRUE(f.pane->correctionIdle());
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), QStringLiteral("Correction will not run until a provider is chosen"));
    const QRect noteAt(note->mapTo(f.pane.get(), QPoint()), note->size());
    const QRect switchAt(f.pane->correctionSwitch()->mapTo(f.pane.get(), QPoint()), f.pane->correctionSwitch()->size());
    EXPECT_LE(noteAt.right(), switchAt.left()) << "beside the switch";
    EXPECT_TRUE(noteAt.intersects(QRect(0, switchAt.top(), f.pane->width(), switchAt.height()))) << "on its line";
    EXPECT_EQ(settledSubtitle(*f.pane, added.id), QStringLiteral("OpenAI \u00B7 Configured"));
    screenshot(f.pane.get(), QStringLiteral("llm-models-on-without-provider"));

    click(f.pane->row(added.id)->statusButton());
    EXPECT_EQ(f.settings->llmConfig().activeProvider, ActiveLLMProvider::remote(added.id));
    EXPECT_FALSE(note->isVisible()) << "a chosen provider runs";
    QTest::mouseClick(f.pane->correctionSwitch(), Qt::LeftButton);
    f.settings->mutateLLMConfig([](LLMProviderConfig &c) { c.activeProvider = ActiveLLMProvider::none(); });
    EXPECT_FALSE(note->isVisible()) << "off again: nothing to say";
}

TEST(LLMModelsPane, ProviderAddedWhileCorrectionIsOffIsListedOnceItIsOn)
{
    REQUIRE_KEYRING();
    LLMPane f(false);
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"data":[{"id":"gpt-4o"}]})"));
    RemoteProviderSheet *sheet = openFilledAddSheet(*f.pane, QStringLiteral("OpenAI"), server.url("/v1"),
                                                    QStringLiteral("k"));
    ASSERT_NE(sheet, nullptr);
    typeInto(sheet->nameField(), QStringLiteral("Later"));
    QTest::keyClick(sheet->keyField(), Qt::Key_Tab);
    ASSERT_TRUE(waitUntil([&] { return sheet->listing().listingsStarted() == 1; }));
    ASSERT_TRUE(listingSettled(sheet));
    pickModel(sheet, QStringLiteral("gpt-4o"));
    click(sheet->commitButton());
    ASSERT_TRUE(waitUntil([&] { return f.settings->llmConfig().remoteProviders.size() == 1; }));
    const QString id = f.settings->llmConfig().remoteProviders[0].id;
    f.accountsUsed.append(f.settings->llmConfig().remoteProviders[0].keychainAccount());
    EXPECT_FALSE(f.pane->row(id)->isVisible());
    QTest::mouseClick(f.pane->correctionSwitch(), Qt::LeftButton);
    EXPECT_TRUE(f.pane->row(id)->isVisible());
}

TEST(LLMModelsPane, EditSheetListsOnceSavesAndDeletes)
{
    REQUIRE_KEYRING();
    LLMPane f;
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"data":[{"id":"claude-a","display_name":"Claude A"}]})"));
    const RemoteLLMProvider stored = f.addStoredProvider(QStringLiteral("Team"), RemoteLLMProviderType::anthropic,
                                                         server.url("/v1"), QStringLiteral("claude-a"),
                                                         QStringLiteral("sk-ant-team"));
    click(f.pane->row(stored.id)->editButton());
    RemoteProviderSheet *sheet = f.editSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(child<QLabel>(sheet, QStringLiteral("sheetTitle"))->text(), QStringLiteral("Edit Team"));
    EXPECT_EQ(sheet->keyField()->text(), QStringLiteral("sk-ant-team"));
    ASSERT_TRUE(listingSettled(sheet));
    EXPECT_EQ(server.requests().size(), 1u) << "one listing on opening, not one per filled field";
    EXPECT_EQ(server.requests()[0].header("x-api-key"), "sk-ant-team");
    EXPECT_EQ(sheet->modelPicker()->currentData().toString(), QStringLiteral("claude-a"));
    screenshot(sheet, QStringLiteral("llm-edit-anthropic"));

    clearField(sheet->nameField());
    typeInto(sheet->nameField(), QStringLiteral("Team 2"));
    QPointer<QDialog> open = sheet;
    click(sheet->commitButton());
    ASSERT_TRUE(waitUntil([&] { return open.isNull(); }));
    EXPECT_EQ(f.settings->llmConfig().remoteProvider(stored.id)->name, QStringLiteral("Team 2"));
    EXPECT_EQ(f.storedKey(stored.keychainAccount()), QStringLiteral("sk-ant-team")) << "written again";

    click(f.pane->row(stored.id)->editButton());
    open = f.editSheet();
    click(child<QPushButton>(open, QStringLiteral("delete")));
    EXPECT_EQ(openConfirmation()->text(), QStringLiteral("Delete \"Team 2\"?"));
    screenshot(openConfirmation(), QStringLiteral("llm-delete-provider-confirmation"));
    answerConfirmation(true);
    ASSERT_TRUE(waitUntil([&] { return open.isNull(); }));
    EXPECT_TRUE(f.settings->llmConfig().remoteProviders.isEmpty());
    EXPECT_EQ(f.storedKey(stored.keychainAccount()), std::nullopt);
}

TEST(LLMModelsPane, RefusedKeychainWriteOnDoneKeepsTheSheetAndTheStoredProvider)
{
    REQUIRE_KEYRING();
    LLMPane f;
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"data":[{"id":"gpt-4o"}]})"));
    const RemoteLLMProvider stored = f.addStoredProvider(QStringLiteral("Cloud"), RemoteLLMProviderType::openai,
                                                         server.url("/v1"), QStringLiteral("gpt-4o"),
                                                         QStringLiteral("sk-old"));
    click(f.pane->row(stored.id)->editButton());
    RemoteProviderSheet *sheet = f.editSheet();
    ASSERT_TRUE(listingSettled(sheet));
    ScopedKeychainBackend refusing(std::make_shared<RefusingSecretStore>(KeychainStore::backend()));
    clearField(sheet->nameField());
    typeInto(sheet->nameField(), QStringLiteral("Renamed"));
    typeInto(sheet->keyField(), QStringLiteral("-new"));
    click(sheet->commitButton());
    ASSERT_TRUE(waitUntil([&] { return child<QLabel>(sheet, QStringLiteral("keyError"))->isVisible(); }));
    settle();
    EXPECT_EQ(f.editSheet(), sheet) << "the sheet stays open";
    EXPECT_TRUE(child<QLabel>(sheet, QStringLiteral("keyError"))->isVisible());
    EXPECT_EQ(f.settings->llmConfig().remoteProvider(stored.id)->name, QStringLiteral("Cloud")) << "nothing saved";
    screenshot(sheet, QStringLiteral("llm-edit-openai-keyring-refused"));
}

TEST(LLMModelsPane, HalfTypedAnthropicEndpointGetsNoKey)
{
    REQUIRE_KEYRING();
    LLMPane f;
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"data":[]})"));
    chooseAddMenuItem(*f.pane, QStringLiteral("Anthropic"));
    RemoteProviderSheet *sheet = f.addSheet();
    clearField(sheet->endpointField());
    typeInto(sheet->keyField(), QStringLiteral("sk-ant"));
    typeInto(sheet->endpointField(), server.url("/v1"));
    EXPECT_EQ(sheet->listing().listingsStarted(), 0);
    QTest::keyClick(sheet->endpointField(), Qt::Key_Return);
    EXPECT_EQ(sheet->listing().listingsStarted(), 1);
    ASSERT_TRUE(listingSettled(sheet));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(child<QLabel>(sheet, QStringLiteral("modelHint"))->isVisible()) << "an empty list shows the hint";
    EXPECT_FALSE(child<QLabel>(sheet, QStringLiteral("modelError"))->isVisible());
}

TEST(LLMModelsPane, EditingAStoredEndpointSendsTheStoredKeyOnlyOnceEditingEnds)
{
    REQUIRE_KEYRING();
    LLMPane f;
    PrefixPortServers servers = prefixPortServers();
    const std::string models = R"({"data":[{"id":"gpt-4o"}]})";
    servers.full->respond(ScriptedResponse::json(200, models));
    FakeHttpServer before;
    before.respond(ScriptedResponse::json(200, models));
    const RemoteLLMProvider stored = f.addStoredProvider(QStringLiteral("Box"), RemoteLLMProviderType::openai,
                                                         before.url("/v1"), QStringLiteral("gpt-4o"),
                                                         QStringLiteral("sk-stored"));
    click(f.pane->row(stored.id)->editButton());
    RemoteProviderSheet *sheet = f.editSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(listingSettled(sheet));
    ASSERT_EQ(before.requests().size(), 1u);
    sheet->listing().setPause(std::chrono::milliseconds(20));
    QSignalSpy paused(&sheet->listing(), &ModelListing::paused);

    const QString endpoint = servers.full->url("/v1");
    const QString prefix = servers.prefix->url();
    clearField(sheet->endpointField());
    typeInto(sheet->endpointField(), prefix);
    ASSERT_TRUE(paused.wait(5000)) << "typing paused";
    EXPECT_EQ(sheet->listing().listingsStarted(), 1) << "no listing on the pause";
    typeInto(sheet->endpointField(), endpoint.mid(prefix.size()));
    focusField(sheet->nameField()); // the focus moves on to another field
    ASSERT_TRUE(listingSettled(sheet));
    ASSERT_EQ(servers.full->requests().size(), 1u);
    EXPECT_EQ(servers.full->requests()[0].header("Authorization"), "Bearer sk-stored");
    EXPECT_TRUE(servers.prefix->requests().empty()) << "the half-typed endpoint never got the key";
    EXPECT_EQ(before.requests().size(), 1u);
}

// The keyring answers late (its unlock prompt, a slow keyring) while the user has begun
// editing the stored endpoint into a prefix of another address: the stored key goes to the
// endpoint only once its editing has ended, never to the text the field holds at the answer.
TEST(LLMModelsPane, AKeyReadLateGoesToNoEndpointStillBeingEdited)
{
    for (const Vendor &vendor : vendors()) {
        SCOPED_TRACE(vendor.menuTitle.toStdString());
        auto held = std::make_shared<HeldSecretStore>();
        ScopedKeychainBackend backend(held);
        LLMPane f;
        PrefixPortServers servers = prefixPortServers();
        servers.full->respond(ScriptedResponse::json(200, vendor.modelsBody));
        servers.prefix->respond(ScriptedResponse::json(200, vendor.modelsBody));
        const RemoteLLMProvider stored{QStringLiteral("id-Box"), QStringLiteral("Box"), vendor.type,
                                       servers.full->url("/v1"), vendor.chosen};
        held->store(KeychainStore::service, stored.keychainAccount(), "k-1");
        f.settings->mutateLLMConfig([&](LLMProviderConfig &c) { c.remoteProviders.append(stored); });

        click(f.pane->row(stored.id)->editButton());
        auto *sheet = dynamic_cast<RemoteProviderSheet *>(f.pane->providerSheet());
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(sheet->isReadingKey());
        // "http://127.0.0.1:1861/v1" on the way to another address.
        focusField(sheet->endpointField());
        sheet->endpointField()->selectAll();
        const QString halfTyped = servers.prefix->url("/v1");
        QTest::keyClicks(sheet->endpointField(), halfTyped);
        ASSERT_EQ(sheet->endpointField()->text(), halfTyped);

        held->release();
        ASSERT_TRUE(keyRead(sheet));
        EXPECT_EQ(sheet->keyField()->text(), QStringLiteral("k-1"));
        EXPECT_EQ(sheet->listing().listingsStarted(), 0) << "nothing lists while the endpoint is edited";
        EXPECT_TRUE(sheet->listing().isEndpointPending());
        EXPECT_EQ(child<QLabel>(sheet, QStringLiteral("modelHint"))->text(),
                  QStringLiteral("Press Return or leave the endpoint field to load models"));
        screenshot(sheet, QStringLiteral("llm-edit-%1-key-read-while-endpoint-edited").arg(vendor.menuTitle.toLower()));

        // The user finishes the address and presses Return: the key goes there, and only there.
        sheet->endpointField()->selectAll();
        QTest::keyClicks(sheet->endpointField(), servers.full->url("/v1"));
        QTest::keyClick(sheet->endpointField(), Qt::Key_Return);
        ASSERT_TRUE(listingSettled(sheet));
        const auto requests = servers.full->requests();
        ASSERT_EQ(requests.size(), 1u);
        for (const auto &[name, value] : vendor.headers)
            EXPECT_EQ(requests[0].header(name), value) << name;
        EXPECT_TRUE(servers.prefix->requests().empty()) << "the half-typed endpoint never got the key";
        EXPECT_EQ(pickerEntries(sheet), vendor.pickerEntries);
    }
}

// Tab out of the endpoint lands on a button (the add sheet's Cancel): the models are
// listed; a new endpoint takes the old one's error away at once.
TEST(LLMModelsPane, TabOutOfTheEndpointListsAndANewEndpointClearsTheOldError)
{
    REQUIRE_KEYRING();
    LLMPane f;
    FakeHttpServer refusing;
    refusing.respond(ScriptedResponse::json(
        401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})"));
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"data":[{"id":"gpt-4o"}]})"));
    RemoteProviderSheet *sheet = openFilledAddSheet(*f.pane, QStringLiteral("OpenAI"), refusing.url("/v1"),
                                                    QStringLiteral("k-1"));
    ASSERT_NE(sheet, nullptr);
    auto *error = child<ErrorCaption>(sheet, QStringLiteral("modelError"));
    ASSERT_TRUE(waitUntil([&] { return error->isVisible(); }));

    focusField(sheet->endpointField());
    sheet->endpointField()->selectAll();
    QTest::keyClicks(sheet->endpointField(), server.url("/v1"));
    EXPECT_FALSE(error->isVisible()) << "the old endpoint's error is gone";
    EXPECT_FALSE(sheet->listing().error().has_value());
    QTest::keyClick(sheet->endpointField(), Qt::Key_Tab);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() != sheet->endpointField(); }));
    EXPECT_EQ(QApplication::focusWidget(), child<QPushButton>(sheet, QStringLiteral("cancel")));
    ASSERT_TRUE(listingSettled(sheet));
    EXPECT_EQ(server.requests().size(), 1u) << "leaving the field by Tab lists";
    EXPECT_EQ(pickerEntries(sheet), (QStringList{"Select a model", "gpt-4o"}));
    EXPECT_FALSE(error->isVisible());
    screenshot(sheet, QStringLiteral("llm-add-openai-listed-after-tab-to-cancel"));
}

TEST(LLMModelsPane, LocalSheetListsCorrectionModels)
{
    LLMPane f(true, true);
    click(f.pane->row(QStringLiteral("local"))->editButton());
    auto *sheet = dynamic_cast<LocalModelSheet *>(f.pane->providerSheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(child<QLabel>(sheet, QStringLiteral("sheetTitle"))->text(), QStringLiteral("Local (on-device)"));
    ModelRow *row = sheet->row(QStringLiteral("smollm2-135m"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->state().name, QStringLiteral("SmolLM2 135M"));
    EXPECT_EQ(row->state().sizeText, QStringLiteral("145 MB"));
    EXPECT_TRUE(row->state().isActive);
    EXPECT_FALSE(row->removeButton()->isEnabled());
    screenshot(sheet, QStringLiteral("llm-local-sheet"));
    click(child<QPushButton>(sheet, QStringLiteral("showFolder")));
    EXPECT_EQ(f.fakes.desktop->openedFolders, QStringList{f.models->baseDirectory()});
}

TEST(LLMModelsPane, NextDictationTakesTheCorrectionPathThePaneChose)
{
    REQUIRE_KEYRING();
    // Speech on the device (a counting engine), correction as the pane sets it.
    PaneFixture f;
    f.markWhisperDownloaded(QStringLiteral("tiny"));
    f.models.reset();
    f.models = std::make_unique<ModelsFeature>(f.modelsBase(), f.defaults, smallRegistry(),
                                               std::make_shared<TestWhisperLoader>());
    f.settings->setActiveASRProvider(ActiveASRProvider::local());
    runTask(f.models->transcription().loadActiveModel());
    RecordingState state;
    auto capture = std::make_unique<AudioCapture>(*f.fakes.audio, f.settings.get());
    auto paster = std::make_unique<FakePaster>();
    FakePaster *pasted = paster.get();
    RecordingCoordinator coordinator(state, std::move(capture), std::move(paster), *f.models, *f.settings);
    auto dictate = [&] {
        coordinator.startRecording();
        EXPECT_EQ(state.phase().kind(), RecordingPhase::Kind::recording);
        coordinator.stopRecording();
        EXPECT_TRUE(waitUntil([&] { return state.phase().kind() == RecordingPhase::Kind::ready && state.lastResult(); }));
        return state.lastResult().value_or(RecordingResult{});
    };

    FakeHttpServer server;
    server.respondInOrder({ScriptedResponse::json(200, R"({"data":[{"id":"gpt-4o"}]})"),
                           ScriptedResponse::json(200, R"({"choices":[{"message":{"role":"assistant","content":"Heard it, corrected."}}]})")});
    auto pane = std::make_unique<LLMModelsSettingsView>(*f.settings, *f.models, f.platform);
    pane->show();
    QTest::mouseClick(pane->correctionSwitch(), Qt::LeftButton);
    RemoteProviderSheet *sheet = openFilledAddSheet(*pane, QStringLiteral("OpenAI"), server.url("/v1"),
                                                    QStringLiteral("sk-fix"));
    ASSERT_NE(sheet, nullptr);
    typeInto(sheet->nameField(), QStringLiteral("Fixer"));
    ASSERT_TRUE(waitUntil([&] { return sheet->listing().listingsStarted() == 1; }));
    ASSERT_TRUE(listingSettled(sheet));
    pickModel(sheet, QStringLiteral("gpt-4o"));
    click(sheet->commitButton());
    ASSERT_TRUE(waitUntil([&] { return f.settings->llmConfig().remoteProviders.size() == 1; }));
    const RemoteLLMProvider added = f.settings->llmConfig().remoteProviders.value(0);
    f.accountsUsed.append(added.keychainAccount());
    // The row can be chosen once the keyring has answered that the key it just stored is there.
    QPointer<QAbstractButton> status = pane->row(added.id)->statusButton();
    ASSERT_TRUE(waitUntil([&] { return status && status->isEnabled(); }))
        << "the row's key never read back: " << pane->row(added.id)->state().subtitle.toStdString()
        << (pane->row(added.id)->state().isConfigured ? ", configured" : ", not configured");
    click(status);

    const RecordingResult corrected = dictate();
    ASSERT_EQ(pasted->pasted.size(), 1u);
    EXPECT_EQ(pasted->pasted.back(), QStringLiteral("Heard it, corrected."));
    EXPECT_EQ(corrected.correctedText, QStringLiteral("Heard it, corrected."));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/v1/chat/completions");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-fix");
    EXPECT_NE(requests[1].body.find("\"model\":\"gpt-4o\""), std::string::npos) << requests[1].body;
    EXPECT_NE(requests[1].body.find(corrected.rawText.toStdString()), std::string::npos) << "the raw text goes out";

    // Correction off in the pane: the raw text is pasted and nothing is sent.
    QTest::mouseClick(pane->correctionSwitch(), Qt::LeftButton);
    const RecordingResult raw = dictate();
    ASSERT_EQ(pasted->pasted.size(), 2u);
    EXPECT_EQ(pasted->pasted.back(), raw.rawText);
    EXPECT_FALSE(raw.correctedText.has_value());
    EXPECT_EQ(server.requests().size(), 2u);
    pane.reset();
}
