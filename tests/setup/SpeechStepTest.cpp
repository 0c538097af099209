// The speech step against real settings and models over temp files, the session keyring,
// a loopback hub and a loopback vendor: on-device models with download progress and the
// load on Continue, the OpenAI form with its model list, and the three mends (a late
// listing, a failing keyring write, a download that fails or is overtaken).
#include "configuration/KeychainStore.h"
#include "models/FakeHub.h"
#include "platform/NetworkAccess.h"
#include "platform/SecretStore.h"
#include "setup/LocalModelSection.h"
#include "setup/ProviderStepFixture.h"
#include "setup/RemoteProviderForm.h"
#include "setup/SpeechRecognitionStepView.h"
#include "ui/ErrorCaption.h"
#include "ui/SymbolButton.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// Binds the shared step fixture to the speech view. Both helpers look their widget up on each call
// instead of keeping a pointer, so they need an open step. Row 0 is Whisper Tiny and row 1 is
// Whisper Base throughout these tests.
struct SpeechStep : ProviderStepFixture<SpeechRecognitionStepView, SetupStep::speechRecognition> {
    QComboBox *modelPicker() { return find<QComboBox>(QStringLiteral("modelPicker")); }
    ModelRow *row(int i) { return step()->findChild<LocalModelSection *>()->rows().at(i); }
};

bool keyring()
{
    return keyringAvailable();
}

} // namespace

TEST(SpeechStep, FirstRunTicksTheModelOnDiskAndThatIsTheChoice)
{
    SpeechStep s;
    // The order matters: the model file is marked first, build() then sets up settings and models
    // that find it, and the coordinator is rebuilt over them before the step opens.
    s.files.markWhisperDownloaded(QStringLiteral("base"));
    s.files.build();
    s.rebuildCoordinator();
    SpeechRecognitionStepView *step = s.open();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->selectedProviderType(), ASRProviderType::local);
    EXPECT_EQ(step->selectedModelId(), QStringLiteral("whisper-base")) << "the active (or first downloaded) model";
    // What shows ticked is chosen: Continue goes on without a click on the row.
    EXPECT_TRUE(s.files.settings->asrConfig().activeProvider.isLocal());
    EXPECT_EQ(s.files.models->transcription().activeModelId(), QStringLiteral("whisper-base"));
    EXPECT_TRUE(s.button("continue")->isEnabled());
    EXPECT_EQ(s.row(0)->state().sizeText, QStringLiteral("78 MB"));

    QTest::mouseClick(s.row(0), Qt::LeftButton); // not downloaded: nothing
    EXPECT_EQ(step->selectedModelId(), QStringLiteral("whisper-base"));
    // The whole row picks, its check mark too: the wizard's rows offer no deletion.
    s.files.settings->setActiveASRProvider(ActiveASRProvider::none());
    const QWidget *mark = s.row(1)->removeButton();
    // The click goes to the native window at the mark's position, so Qt itself decides which
    // widget receives it, as with a real pointer. Sent straight to the mark, it would not show
    // whether the row gets a click made there.
    QTest::mouseClick(s.window()->windowHandle(), Qt::LeftButton, {}, mark->mapTo(s.window(), mark->rect().center()));
    settle();
    EXPECT_TRUE(s.files.settings->asrConfig().activeProvider.isLocal());
    EXPECT_FALSE(s.row(1)->removable());
    EXPECT_EQ(s.row(1)->removeButton()->focusPolicy(), Qt::NoFocus) << "a mark is no stop for Tab";
    EXPECT_TRUE(s.button("continue")->isEnabled());
    s.shot(QStringLiteral("speech-local-model-chosen"));

    // The picker's indexes are 0 for the on-device models, 1 for OpenAI and 2 for Azure. Choosing
    // Azure clears the active provider, so Continue cannot go on with the local model chosen
    // before.
    s.pickProvider(2); // Azure
    EXPECT_TRUE(s.find<QLabel>(QStringLiteral("azureSoon"))->isVisible());
    EXPECT_TRUE(s.files.settings->asrConfig().activeProvider.isNone());
    EXPECT_FALSE(s.button("continue")->isEnabled());
    s.shot(QStringLiteral("speech-azure-coming-soon"));
    s.pickProvider(0);
    EXPECT_TRUE(s.files.settings->asrConfig().activeProvider.isLocal()) << "the marked model is downloaded";
}

// Marked and chosen are two different things: selectedModelId() names the highlighted row, while
// the active provider is set only once that model is on disk. Here the first row is highlighted,
// the provider stays none and Continue stays off.
TEST(SpeechStep, WithNoModelOnDiskTheFirstIsMarkedAndNothingIsChosen)
{
    SpeechStep s;
    SpeechRecognitionStepView *step = s.open();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->selectedModelId(), s.row(0)->state().id);
    EXPECT_TRUE(s.files.settings->asrConfig().activeProvider.isNone());
    EXPECT_FALSE(s.button("continue")->isEnabled());
}

TEST(SpeechStep, ADownloadShowsItsProgressActivatesTheModelAndContinueLoadsIt)
{
    SpeechStep s;
    s.servers.hubFile("ggml-tiny.bin", 2000000);
    // Held downloads stay unfinished until they are released, which gives the checks a steady
    // state partway through. The wait below asks for a fraction of at least 0.4, so the bar is
    // known to have moved off zero.
    s.servers.holdDownloads();
    s.open();
    QTest::mouseClick(s.row(0)->findChild<QWidget *>(QStringLiteral("download")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        const auto &d = s.files.models->transcription().downloadState();
        return d.isDownloading() && d.progress().fractionCompleted >= 0.4;
    }));
    // The wait above watched the repository, but the next checks read the row. Settling lets the
    // row catch up with the state it draws.
    settle();
    EXPECT_TRUE(s.row(0)->state().isDownloading);
    EXPECT_GE(s.row(0)->state().downloadProgress, 0.4);
    EXPECT_TRUE(s.row(0)->findChild<QWidget *>(QStringLiteral("downloadProgress"))->isVisible());
    EXPECT_FALSE(s.button("continue")->isEnabled());
    s.shot(QStringLiteral("speech-local-downloading"));

    s.servers.releaseDownloads();
    // Nothing is clicked between the release and this wait: the finished download itself has to
    // make the model active and the provider local, and that is what enables Continue.
    ASSERT_TRUE(waitUntil([&] { return s.button("continue")->isEnabled(); }));
    EXPECT_TRUE(s.files.settings->asrConfig().activeProvider.isLocal());
    EXPECT_EQ(s.files.models->transcription().activeModelId(), QStringLiteral("whisper-tiny"));
    EXPECT_TRUE(s.row(0)->state().isActive);

    // The loading state is read without a wait once the step has changed, so the load has to be
    // over, here with a failure, before the wizard moves on.
    click(s.button("continue"));
    ASSERT_TRUE(waitUntil([&] { return s.state().currentStep() == SetupStep::llmCorrection; }));
    EXPECT_TRUE(s.files.models->transcription().loadingState().isFailed())
        << "the load ran (the served bytes are no model) and the wizard moved on";
}

// Each case has its own block and its own SpeechStep, so the failed state of the first download
// cannot leak into the second. Both end with no active provider, once because no file arrived and
// once because the user had moved on.
TEST(SpeechStep, AFailedOrOvertakenDownloadActivatesNothing)
{
    {
        SCOPED_TRACE("refused by the hub");
        SpeechStep s;
        s.servers.hubFile("ggml-tiny.bin", 1000);
        s.servers.refuseDownloads();
        SpeechRecognitionStepView *step = s.open();
        step->startDownload(QStringLiteral("whisper-tiny"));
        ASSERT_TRUE(waitUntil([&] { return s.files.models->transcription().downloadState().isFailed(); }));
        settle();
        EXPECT_TRUE(s.files.settings->asrConfig().activeProvider.isNone());
        EXPECT_FALSE(s.button("continue")->isEnabled());
        EXPECT_TRUE(s.row(0)->findChild<QWidget *>(QStringLiteral("download"))->isVisible());
        // The row says why.
        const auto *why = s.row(0)->findChild<ErrorCaption *>(QStringLiteral("downloadError"));
        ASSERT_NE(why, nullptr);
        EXPECT_TRUE(why->isVisible());
        // The caption repeats the repository's own message, and that message has to name the file,
        // so the user can tell which download was refused.
        EXPECT_EQ(why->text(), s.files.models->transcription().downloadState().message());
        EXPECT_TRUE(why->text().contains(QStringLiteral("ggml-tiny.bin"))) << why->text().toStdString();
        // The failure belongs to one model, so the neighbouring row must stay without a caption.
        EXPECT_FALSE(s.row(1)->findChild<ErrorCaption *>(QStringLiteral("downloadError"))->isVisible());
        s.shot(QStringLiteral("speech-local-download-failed"));
    }
    {
        SCOPED_TRACE("the user chose OpenAI meanwhile");
        SpeechStep s;
        s.servers.hubFile("ggml-tiny.bin", 1000);
        s.servers.holdDownloads();
        SpeechRecognitionStepView *step = s.open();
        step->startDownload(QStringLiteral("whisper-tiny"));
        ASSERT_TRUE(waitUntil([&] { return s.files.models->transcription().downloadState().isDownloading(); }));
        // The provider changes while the transfer is held, which guarantees that the download
        // finishes after the choice. OpenAI has no key or model yet, so the right outcome is no
        // active provider at all, neither OpenAI nor the local model.
        s.pickProvider(1);
        s.servers.releaseDownloads();
        // Idle, not failed: the download itself ended well. What is held back is the activation
        // that normally follows.
        ASSERT_TRUE(waitUntil([&] { return s.files.models->transcription().downloadState().isIdle(); }));
        settle();
        EXPECT_TRUE(s.files.settings->asrConfig().activeProvider.isNone()) << "the later choice stands";
        EXPECT_EQ(step->selectedProviderType(), ASRProviderType::openai);
    }
}

TEST(SpeechStep, ADownloadPressedWhileAnotherRunsLeavesTheRunningOneTheChoice)
{
    SpeechStep s;
    s.servers.hubFile("ggml-tiny.bin", 2000);
    s.servers.hubFile("ggml-base.bin", 2000);
    s.servers.holdDownloads();
    SpeechRecognitionStepView *step = s.open();
    QTest::mouseClick(s.row(0)->findChild<QWidget *>(QStringLiteral("download")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return s.files.models->transcription().downloadState().isDownloading(); }));
    // Whisper Base's button while Tiny downloads: the repository takes one at a time.
    QTest::mouseClick(s.row(1)->findChild<QWidget *>(QStringLiteral("download")), Qt::LeftButton);
    settle();
    // The state still names Tiny, so the second press neither replaced the running download nor
    // took over its progress.
    EXPECT_EQ(s.files.models->transcription().downloadState().modelId(), QStringLiteral("whisper-tiny"));

    s.servers.releaseDownloads();
    ASSERT_TRUE(waitUntil([&] { return s.button("continue")->isEnabled(); })) << "the wizard goes on";
    EXPECT_TRUE(s.files.settings->asrConfig().activeProvider.isLocal());
    EXPECT_EQ(s.files.models->transcription().activeModelId(), QStringLiteral("whisper-tiny"));
    // The refused press must not move the choice to Base, whose file is not being fetched.
    // Otherwise Tiny would finish as a model nobody is waiting for, and Continue would have
    // nothing to go on with.
    EXPECT_EQ(step->selectedModelId(), QStringLiteral("whisper-tiny"));
    EXPECT_FALSE(s.row(1)->state().isDownloaded);
}

TEST(SpeechStep, OpenAIKeyListsModelsOncePerPauseAndAChoiceSavesTheProviderWithItsKey)
{
    if (!keyring())
        GTEST_SKIP() << "needs the session keyring that scripts/test starts";
    SpeechStep s;
    // Of these three ids, gpt-4o is no transcription model and is left out. The picker therefore
    // holds the placeholder plus two models, 3 entries in all, with the recommended one ahead of
    // the legacy one regardless of the vendor's order.
    s.servers.listModels("sk-good", {"gpt-4o", "whisper-1", "gpt-4o-mini-transcribe"});
    // One OpenAI provider from earlier (with its key) and one Azure provider.
    const RemoteASRProvider earlier(QStringLiteral("earlier"), QStringLiteral("Mine"), RemoteASRProviderType::openai);
    const RemoteASRProvider azure(QStringLiteral("az"), QStringLiteral("Azure"), RemoteASRProviderType::azure);
    earlier.storeAPIKey(QStringLiteral("sk-old"));
    // The list starts as earlier, az. Choosing a model replaces the OpenAI entry and leaves Azure
    // alone, so it ends as az followed by the new provider.
    s.files.settings->mutateASRConfig([&](ASRProviderConfig &c) { c.remoteProviders = {earlier, azure}; });

    SpeechRecognitionStepView *step = s.open();
    s.pickProvider(1);
    EXPECT_TRUE(s.keyField()->isVisible());
    EXPECT_FALSE(s.modelPicker()->isVisible());
    s.shot(QStringLiteral("speech-openai-empty"));
    s.typeKey(QStringLiteral("sk-good"));
    // The flag is up although no request has gone out yet: it covers the pause after typing as
    // well as the listing itself, so the spinner does not wait for the network.
    EXPECT_TRUE(step->isLoadingModels()) << "loading from the first keystroke";
    EXPECT_TRUE(s.find<QWidget>(QStringLiteral("loadingModels"))->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !step->isLoadingModels(); }));
    // Each keystroke starts the pause over, so only the finished key is sent to the vendor and
    // none of its prefixes.
    EXPECT_EQ(s.servers.allListings(), 1) << "seven keystrokes, one listing after the pause";
    ASSERT_TRUE(s.modelPicker()->isVisible());
    ASSERT_EQ(s.modelPicker()->count(), 3);
    EXPECT_EQ(s.modelPicker()->itemText(0), QStringLiteral("Select a model"));
    EXPECT_EQ(s.modelPicker()->itemText(1), QStringLiteral("GPT-4o Mini Transcribe (Recommended)"));
    EXPECT_EQ(s.modelPicker()->itemText(2), QStringLiteral("Whisper-1 (Legacy)"));
    s.shot(QStringLiteral("speech-openai-model-list"));

    s.modelPicker()->activated(0); // "Select a model" saves nothing
    EXPECT_EQ(s.files.settings->asrConfig().remoteProviders.size(), 2);
    // Changing the index in code does not emit activated(), which Qt keeps for a choice by the
    // user. The test therefore sets the index and then emits the signal by hand.
    s.modelPicker()->setCurrentIndex(2);
    s.modelPicker()->activated(2);
    // The key is stored off the main thread first.
    ASSERT_TRUE(waitUntil([&] { return s.files.settings->asrConfig().remoteProviders.value(0).id == QStringLiteral("az"); }));
    const ASRProviderConfig &config = s.files.settings->asrConfig();
    ASSERT_EQ(config.remoteProviders.size(), 2);
    EXPECT_EQ(config.remoteProviders[0].id, QStringLiteral("az"));
    const RemoteASRProvider &saved = config.remoteProviders[1];
    EXPECT_EQ(saved.name, QStringLiteral("OpenAI Whisper"));
    EXPECT_EQ(saved.model, QStringLiteral("whisper-1"));
    EXPECT_EQ(saved.endpoint, s.endpoints().openAITranscription);
    // The new provider gets an id of its own, so the active choice and the keyring account are
    // both derived from the saved entry and not from the one it replaced.
    EXPECT_EQ(config.activeProvider, ActiveASRProvider::remote(saved.id));
    EXPECT_EQ(KeychainStore::load(saved.keychainAccount()), QStringLiteral("sk-good"));
    EXPECT_EQ(KeychainStore::load(earlier.keychainAccount()), std::nullopt) << "the replaced provider's key is gone";
    EXPECT_TRUE(s.button("continue")->isEnabled());

    // Picking the provider already shown changes nothing.
    s.pickProvider(1);
    EXPECT_EQ(s.files.settings->asrConfig().activeProvider, ActiveASRProvider::remote(saved.id));
    EXPECT_TRUE(s.button("continue")->isEnabled());
    EXPECT_EQ(s.keyField()->text(), QStringLiteral("sk-good"));
    // The session keyring outlives this test, so the key is taken out again and later tests start
    // without it.
    KeychainStore::remove(saved.keychainAccount());
}

TEST(SpeechStep, OnlyTheNewestListingDecidesTheListAndTheSpinner)
{
    SpeechStep s;
    // All three answers are held, so the test alone decides the order in which they arrive: the
    // newest first, then the two that were overtaken.
    s.servers.listModels("sk-slow", {"whisper-1"}, /*held=*/true);
    s.servers.failListing("sk-slowbad", 401, "Incorrect API key provided", /*held=*/true);
    s.servers.listModels("sk-fast", {"gpt-4o-transcribe"}, /*held=*/true);
    SpeechRecognitionStepView *step = s.open();
    s.pickProvider(1);

    // An old failure, then an old success, each overtaken by a newer key.
    s.typeKey(QStringLiteral("sk-slowbad"));
    // The request must have reached the server before the next key is typed. Typed any sooner, the
    // new key would only restart the pause, and there would be no older listing to overtake.
    ASSERT_TRUE(waitUntil([&] { return s.servers.listings("sk-slowbad") == 1; }));
    s.typeKey(QStringLiteral("sk-slow"));
    ASSERT_TRUE(waitUntil([&] { return s.servers.listings("sk-slow") == 1; }));
    s.typeKey(QStringLiteral("sk-fast"));
    ASSERT_TRUE(waitUntil([&] { return s.servers.listings("sk-fast") == 1; }));
    EXPECT_TRUE(step->isLoadingModels());
    // The newest answer ends the loading state by itself, although two older requests are still
    // open.
    s.servers.releaseListing("sk-fast");
    ASSERT_TRUE(waitUntil([&] { return !step->isLoadingModels(); }));
    ASSERT_EQ(step->availableModels().size(), 1);
    EXPECT_EQ(step->availableModels()[0].id, QStringLiteral("gpt-4o-transcribe"));
    s.servers.releaseListing("sk-slow");
    s.servers.releaseListing("sk-slowbad");
    // Overtaken listings are counted as ended too. Waiting for 3 means both late answers have been
    // handled, so the checks below show that they were ignored and not merely that they had yet to
    // arrive.
    ASSERT_TRUE(waitUntil([&] { return step->listing().listingsEnded() == 3; })) << "both older answers arrive";
    ASSERT_EQ(step->availableModels().size(), 1);
    EXPECT_EQ(step->availableModels()[0].id, QStringLiteral("gpt-4o-transcribe"));
    EXPECT_FALSE(step->modelLoadError().has_value()) << "the old failure does not show";
    EXPECT_FALSE(step->isLoadingModels());

    // Clearing the key while a listing runs: the list stays empty.
    s.servers.listModels("sk-slow", {"whisper-1"}, /*held=*/true);
    s.typeKey(QStringLiteral("sk-slow"));
    ASSERT_TRUE(waitUntil([&] { return s.servers.listings("sk-slow") == 2; }));
    s.keyField()->selectAll();
    // One Backspace on the selected text empties the field. List and spinner are checked straight
    // away, without a wait: clearing the key has to take effect at once, even with a request still
    // open.
    QTest::keyClick(s.keyField(), Qt::Key_Backspace);
    EXPECT_TRUE(step->availableModels().isEmpty());
    EXPECT_FALSE(step->isLoadingModels());
    s.servers.releaseListing("sk-slow");
    // The fourth listing ends with a valid model, yet it belongs to a key that is no longer in the
    // field, so the list has to stay empty.
    ASSERT_TRUE(waitUntil([&] { return step->listing().listingsEnded() == 4; }));
    EXPECT_TRUE(step->availableModels().isEmpty());
}

TEST(SpeechStep, AFailedListingShowsItsMessageInRedAsText)
{
    SpeechStep s;
    MarkupPayload payload;
    s.servers.failListing("sk-bad", 401, "Incorrect API key provided");
    s.servers.answerListing("sk-page", {502, payload.errorPage().toStdString()});
    SpeechRecognitionStepView *step = s.open();
    s.pickProvider(1);
    s.typeKey(QStringLiteral("sk-bad"));
    ASSERT_TRUE(waitUntil([&] { return step->modelLoadError().has_value(); }));
    settle();
    auto *error = s.find<QLabel>(QStringLiteral("modelLoadError"));
    EXPECT_TRUE(error->isVisible());
    // Only the prefix is checked here. The full wording for each kind of failure is covered by the
    // table of cases further down.
    EXPECT_TRUE(error->text().startsWith(QStringLiteral("API error: "))) << error->text().toStdString();
    EXPECT_TRUE(s.find<QLabel>(QStringLiteral("hint"))->isVisible());
    s.shot(QStringLiteral("speech-openai-list-error"));

    // A gateway's error page is not quoted: the status in words stands alone.
    s.typeKey(QStringLiteral("sk-page"));
    // The error from the first key may still be set at this point, so an error alone would prove
    // nothing. Two ended listings show that the one now present comes from the second answer.
    ASSERT_TRUE(waitUntil([&] { return step->listing().listingsEnded() == 2 && step->modelLoadError(); }));
    settle();
    EXPECT_EQ(error->text(), QStringLiteral("API error: A gateway got no valid answer from the server behind it (HTTP 502)"));
    // Part of this text can come from a server. As plain text, any tags in it would be shown as
    // characters and not drawn as markup.
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    EXPECT_FALSE(MarkupPayload::drawsMarkup(error));
    s.shot(QStringLiteral("speech-openai-list-error-page-status-alone"));
}

TEST(SpeechStep, AnEndpointTheKeyCannotGoToSaysWhyInPlaceOfTheHint)
{
    SpeechStep s;
    // The qualified call reaches the fixture's open() that takes endpoints, which the step's own
    // open() without arguments does not offer. It does not stop at the speech step, hence the
    // goTo() after it. The first endpoint has a host without a domain, which the step treats as
    // unfinished.
    s.WizardFixture::open({QStringLiteral("https://api"), s.servers.base() + QStringLiteral("/v1"),
                           s.servers.base() + QStringLiteral("/v1")});
    s.goTo(SetupStep::speechRecognition);
    s.pickProvider(1);
    auto *hint = s.find<QLabel>(QStringLiteral("hint"));
    EXPECT_TRUE(hint->isVisible()) << "before any key";
    EXPECT_EQ(hint->text(), QStringLiteral("Enter the whole host name to load models"));
    const ModelListing &listing = qobject_cast<SpeechRecognitionStepView *>(s.step())->listing();
    s.typeKey(QStringLiteral("sk-good"));
    // isListingDue() tells whether the pause after typing is running. With an unusable endpoint it
    // must not even start, because its end would send the key.
    EXPECT_FALSE(listing.isListingDue()) << "no pause runs: nothing can list later";
    QCoreApplication::processEvents();
    EXPECT_EQ(s.servers.allListings(), 0);
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(), QStringLiteral("Enter the whole host name to load models"));
}

// A key typed just before the wizard's window hides is sent nowhere; shown again, the step
// lists after a new pause. (Closing asks first, and a wizard that closes is gone.)
TEST(SpeechStep, AKeyTypedAsTheWindowHidesIsSentNowhere)
{
    SpeechStep s;
    s.servers.listModels("sk-good", {"whisper-1"});
    SpeechRecognitionStepView *step = s.open();
    ASSERT_NE(step, nullptr);
    s.pickProvider(1);
    s.typeKey(QStringLiteral("sk-good"));
    // The key is typed and the pause is running, but no request has gone out. This is the moment
    // at which hiding the window has to cancel the listing.
    ASSERT_TRUE(step->listing().isListingDue());
    s.window()->hide();
    EXPECT_FALSE(step->listing().isListingDue()) << "nothing lists later";
    settle();
    EXPECT_EQ(s.servers.allListings(), 0);
    // Checked on both sides: the server saw no request, and the step did not start one that might
    // have been lost on the way.
    EXPECT_EQ(step->listing().listingsStarted(), 0);

    s.window()->show();
    // The key is still in the field, so showing the window is enough to start a new pause. It
    // leads to exactly one listing, with nothing left over from the cancelled one.
    EXPECT_TRUE(step->listing().isListingDue()) << "back on screen, the pause runs again";
    ASSERT_TRUE(waitUntil([&] { return step->availableModels().size() == 1; }));
    EXPECT_EQ(s.servers.allListings(), 1);
}

// No keyring service: the step says so under the key field up front, rather than asking for
// the stored key again as if it were gone.
TEST(SpeechStep, WithoutAKeyringServiceTheStepSaysSoUpFront)
{
    // Declared before the fixture, so the missing backend is in place when the step first looks
    // for its key and stays so until the step has been destroyed.
    ScopedKeychainBackend none(nullptr);
    SpeechStep s;
    // Endpoint and model are filled in, so the key is the one thing this provider lacks. The
    // message can then only be about the keyring.
    const RemoteASRProvider stored(QStringLiteral("stored"), QStringLiteral("OpenAI Whisper"),
                                   RemoteASRProviderType::openai, s.endpoints().openAITranscription,
                                   QStringLiteral("whisper-1"), {}, {}, {});
    s.files.settings->mutateASRConfig([&](ASRProviderConfig &c) {
        c.remoteProviders = {stored};
        c.activeProvider = ActiveASRProvider::remote(stored.id);
    });
    SpeechRecognitionStepView *step = s.open();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->selectedProviderType(), ASRProviderType::openai);
    auto *keyError = s.find<ErrorCaption>(QStringLiteral("keyError"));
    // The key is looked up off the main thread, so the caption appears some time after the step
    // has opened.
    ASSERT_TRUE(waitUntil([&] { return keyError->isVisible(); }));
    EXPECT_EQ(keyError->text(), QStringLiteral("No keyring service is running (such as GNOME Keyring or KWallet): a "
                                               "stored key cannot be read, and a key typed here cannot be saved"));
    s.shot(QStringLiteral("speech-step-without-keyring-service"));
}

TEST(SpeechStep, AKeyringFailureChangesNothingAndSaysSoUnderTheKey)
{
    // A store in memory replaces the session keyring. The test needs no running service, and it
    // can make saving fail on demand.
    auto store = std::make_shared<MemorySecretStore>();
    ScopedKeychainBackend backend(store);
    SpeechStep s;
    s.servers.listModels("sk-new", {"whisper-1"});
    const RemoteASRProvider working(QStringLiteral("working"), QStringLiteral("OpenAI Whisper"),
                                    RemoteASRProviderType::openai, s.endpoints().openAITranscription,
                                    QStringLiteral("whisper-1"), {}, {}, {});
    // The working key has to be saved now, while the store still accepts writes. It is the key
    // that must survive the failure below.
    working.storeAPIKey(QStringLiteral("sk-working"));
    s.files.settings->mutateASRConfig([&](ASRProviderConfig &c) {
        c.remoteProviders = {working};
        c.activeProvider = ActiveASRProvider::remote(working.id);
    });
    // A copy, not a reference: it keeps the old values, so the comparison at the end would notice
    // any change to the live settings.
    const ASRProviderConfig before = s.files.settings->asrConfig();

    s.WizardFixture::open(s.endpoints()); // speech configured: not in the list; show the step directly
    // The wizard is opened first because the step needs its state. The step is declared after the
    // fixture and so is destroyed before the settings and models it refers to.
    SpeechRecognitionStepView step(s.state(), *s.files.settings, *s.files.models, s.endpoints());
    step.resize(500, 420);
    step.show();
    EXPECT_EQ(step.selectedProviderType(), ASRProviderType::openai) << "restored from the active provider";
    auto *key = step.findChild<QLineEdit *>(QStringLiteral("apiKey"));
    EXPECT_TRUE(waitUntil([&] { return key->text() == QStringLiteral("sk-working"); })) << "read off the main thread";
    // The stored key is in the field by now, so selecting everything makes the typed key replace
    // it. The result is sk-new alone, not a mixture of the two.
    key->setFocus();
    key->selectAll();
    QTest::keyClicks(key, QStringLiteral("sk-new"));
    ASSERT_TRUE(waitUntil([&] { return step.availableModels().size() == 1; }));
    // From here on saving a key fails with code 5, the number that comes back at the end of the
    // message. Reading still works, which the check of the old key relies on.
    store->failStoresWith(5);
    // The new key is stored before the settings are touched. When that fails, the change stops
    // there: the old provider stays active, its key is not removed, and the error caption is the
    // only visible effect.
    step.applyModelChoice(QStringLiteral("whisper-1"));
    // The refusal's own mark: the message under the key.
    ASSERT_TRUE(waitUntil([&] {
        auto *shown = step.findChild<QLabel *>(QStringLiteral("keyError"));
        return shown && shown->isVisible();
    }));
    settle();
    EXPECT_EQ(s.files.settings->asrConfig(), before) << "the working provider stays";
    EXPECT_EQ(KeychainStore::load(working.keychainAccount()), QStringLiteral("sk-working"));
    auto *error = step.findChild<QLabel *>(QStringLiteral("keyError"));
    ASSERT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QStringLiteral("The API key could not be stored: Keychain save failed: 5"));
    screenshot(&step, QStringLiteral("speech-openai-key-not-stored"));
}

// A failed listing's hint names what failed, and its message shows right under it, by the
// key field, in view: the key only when the vendor refused it.
TEST(SpeechStep, AFailedListingNamesWhatFailedByTheKeyField)
{
    // The hint sorts the failure by its cause, and the message gives the details: the status in
    // words, then the vendor's own sentence if the body is JSON that carries one. The HTML page of
    // the 500 case adds nothing, so its message ends at the status.
    const struct {
        const char *name;
        int status;
        std::string body;
        bool held; // never answered: the transfer times out
        QString hint;
        QString message;
    } cases[] = {
        {"refused key", 401, R"({"error":{"message":"Incorrect API key provided"}})", false,
         QStringLiteral("Models could not be loaded with this key"),
         QStringLiteral("API error: The server refused the API key (HTTP 401): Incorrect API key provided")},
        {"limit", 429, R"({"error":{"message":"Rate limit reached for requests"}})", false,
         QStringLiteral("The vendor's request limit is reached: try again later"),
         QStringLiteral("API error: Too many requests, or the quota is used up (HTTP 429): Rate limit reached for requests")},
        {"server", 500, "<html><body><h1>500 Internal Server Error</h1></body></html>", false,
         QStringLiteral("The vendor's server failed: try again later"),
         QStringLiteral("API error: The server failed with an internal error (HTTP 500)")},
        {"time-out", 200, "{}", true, QStringLiteral("The vendor's server could not be reached"),
         QStringLiteral("Network error: The request timed out.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The timeout applies to the whole process, so it is saved here and put back after the
        // inner block, once the fixture is gone. The held case cuts it to 1.5 seconds so that the
        // request gives up quickly.
        const auto previousTimeout = networkTransferTimeout();
        if (c.held)
            setNetworkTransferTimeout(std::chrono::milliseconds(1500));
        {
            SpeechStep s;
            s.servers.answerListing("sk-try", {c.status, c.body, c.held});
            SpeechRecognitionStepView *step = s.open();
            s.pickProvider(1);
            s.typeKey(QStringLiteral("sk-try"));
            // One wait serves all the cases, since a refusal by the server and a transfer that
            // times out both end up as the step's load error.
            ASSERT_TRUE(waitUntil([&] { return step->modelLoadError().has_value(); }));
            settle();
            auto *hint = s.find<QLabel>(QStringLiteral("hint"));
            auto *error = s.find<ErrorCaption>(QStringLiteral("modelLoadError"));
            EXPECT_EQ(hint->text(), c.hint);
            EXPECT_EQ(error->text(), c.message);
            EXPECT_TRUE(shownWholeInView(error));
            // The visible region is what remains after clipping by parent widgets. If it spans the
            // label's full rectangle, the hint has not been scrolled or cut off at an edge.
            EXPECT_EQ(hint->visibleRegion().boundingRect(), hint->rect()) << "the hint in view";
            const QRect key = s.placeOf("apiKey");
            const QRect caption = s.placeOf("modelLoadError");
            EXPECT_GT(caption.top(), key.bottom());
            // The limit scales with the field, so it holds for other fonts and styles. With a
            // field 30 pixels high, the gap has to stay below 120.
            EXPECT_LT(caption.top() - key.bottom(), 4 * s.keyField()->height()) << "close under the key field";
            EXPECT_TRUE(s.placeOf("providerBox").contains(caption)) << "in the box, not under it";
            if (c.status == 429)
                s.shot(QStringLiteral("speech-openai-429-cause-by-the-key"));
            s.servers.releaseListing("sk-try");
        }
        setNetworkTransferTimeout(previousTimeout);
    }
}

// Switching from the stored OpenAI provider to the on-device models: Continue goes on only
// with a model on disk, and what it keeps is what the step shows, never the OpenAI provider
// behind it.
TEST(SpeechStep, ContinueKeepsTheProviderTheStepShows)
{
    if (!keyring())
        GTEST_SKIP() << "needs the session keyring that scripts/test starts";
    // The loop variable doubles as the expected result: with a model on disk the provider becomes
    // local and Continue is enabled, and without one both are false.
    for (const bool modelOnDisk : {false, true}) {
        SCOPED_TRACE(modelOnDisk ? "a model on disk" : "no model on disk");
        SpeechStep s;
        if (modelOnDisk) {
            s.files.markWhisperDownloaded(QStringLiteral("tiny"));
            s.files.build();
            s.rebuildCoordinator();
        }
        const RemoteASRProvider stored(QStringLiteral("stored"), QStringLiteral("OpenAI Whisper"),
                                       RemoteASRProviderType::openai, s.endpoints().openAITranscription,
                                       QStringLiteral("whisper-1"), {}, {}, {});
        stored.storeAPIKey(QStringLiteral("sk-stored"));
        s.files.settings->mutateASRConfig([&](ASRProviderConfig &c) {
            c.remoteProviders = {stored};
            c.activeProvider = ActiveASRProvider::remote(stored.id);
        });
        SpeechRecognitionStepView *step = s.open();
        ASSERT_EQ(step->selectedProviderType(), ASRProviderType::openai);
        // Continue depends on the stored key, which is read off the main thread, so the button is
        // not expected to be enabled right after opening.
        ASSERT_TRUE(waitUntil([&] { return s.button("continue")->isEnabled(); })) << "the stored provider is usable";

        s.pickProvider(0);
        ASSERT_EQ(s.find<QComboBox>(QStringLiteral("providerPicker"))->currentText(), QStringLiteral("Local (on-device)"));
        settle();
        const ActiveASRProvider active = s.files.settings->asrConfig().activeProvider;
        // This check holds in both rounds. Without a model the active provider becomes none and
        // does not stay on OpenAI, or Continue would keep a provider that the step no longer
        // shows.
        EXPECT_NE(active, ActiveASRProvider::remote(stored.id)) << "the OpenAI provider is no longer what Continue keeps";
        EXPECT_EQ(active.isLocal(), modelOnDisk);
        EXPECT_EQ(s.button("continue")->isEnabled(), modelOnDisk);
        // The wizard's own view of what is configured has to agree with the button, or the step
        // could count as done while Continue is off.
        EXPECT_EQ(s.state().requirements().asrConfigured, modelOnDisk);
        s.shot(QStringLiteral("speech-openai-stored-then-local-") + (modelOnDisk ? QStringLiteral("model-on-disk") : QStringLiteral("no-model")));
        // Both rounds use the same provider id and the same session keyring, so the key is removed
        // at the end of each round and the next one begins clean.
        KeychainStore::remove(stored.keychainAccount());
    }
}
