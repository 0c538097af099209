// The longest message a vendor sends, at the scale the test runs at (QT_SCALE_FACTOR; the
// tests run at 1 and at 2): wrapped whole and in view in the settings sheets and in the
// wizard's speech step, with nothing of it only in a tooltip.
#include "providers/FakeHttpServer.h"
#include "settings/LLMModelsSettingsView.h"
#include "settings/PaneFixture.h"
#include "settings/RemoteProviderSheet.h"
#include "settings/SpeechModelsSettingsView.h"
#include "setup/ProviderStepFixture.h"
#include "setup/SpeechRecognitionStepView.h"
#include "support/VendorMessage.h"
#include "ui/ErrorCaption.h"

#include <QLabel>
#include <QLineEdit>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace quillmere;
using namespace quillmere::test;

namespace {

std::string vendorError(const std::string &message)
{
    return nlohmann::json{{"error", {{"message", message}, {"type", "requests"}, {"code", "rate_limit_exceeded"}}}}.dump();
}

const QString limitWords = QStringLiteral("API error: Too many requests, or the quota is used up (HTTP 429): ");

} // namespace

TEST(WholeMessages, TheLongestVendorMessageShowsWholeInTheProviderSheets)
{
    const std::string message = vendorMessage(400);
    for (const bool speech : {true, false}) {
        SCOPED_TRACE(speech ? "speech sheet" : "correction sheet");
        FakeHttpServer server;
        server.respond(ScriptedResponse::json(429, vendorError(message)));
        PaneFixture f;
        f.settings->setCorrectionEnabled(true);
        std::unique_ptr<ProvidersPane> pane;
        if (speech)
            pane = std::make_unique<SpeechModelsSettingsView>(*f.settings, *f.models, f.platform);
        else
            pane = std::make_unique<LLMModelsSettingsView>(*f.settings, *f.models, f.platform);
        pane->resize(440, 420);
        pane->show();
        RemoteProviderSheet *sheet = openFilledAddSheet(
            *pane, QStringLiteral("OpenAI"), server.url(speech ? "/v1/audio/transcriptions" : "/v1"), QStringLiteral("sk-x"));
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(waitUntil([&] { return sheet->listing().error().has_value(); }));
        settle();
        auto *caption = child<ErrorCaption>(sheet, QStringLiteral("modelError"));
        EXPECT_EQ(caption->text(), limitWords + QString::fromStdString(message));
        EXPECT_TRUE(shownWholeInView(caption));
        screenshot(sheet, QStringLiteral("%1-sheet-400-character-message-whole-%2")
                              .arg(speech ? QStringLiteral("speech") : QStringLiteral("correction"), atScale()));
    }
}

TEST(WholeMessages, TheLongestVendorMessageShowsWholeInTheWizardByTheKeyField)
{
    const std::string message = vendorMessage(400);
    ProviderStepFixture<SpeechRecognitionStepView, SetupStep::speechRecognition> s;
    s.servers.failListing("sk-limited", 429, message);
    SpeechRecognitionStepView *step = s.open();
    s.pickProvider(1);
    s.typeKey(QStringLiteral("sk-limited"));
    ASSERT_TRUE(waitUntil([&] { return step->modelLoadError().has_value(); }));
    settle();
    auto *caption = s.find<ErrorCaption>(QStringLiteral("modelLoadError"));
    EXPECT_EQ(caption->text(), limitWords + QString::fromStdString(message));
    EXPECT_TRUE(shownWholeInView(caption));
    auto *hint = s.find<QLabel>(QStringLiteral("hint"));
    EXPECT_EQ(hint->text(), QStringLiteral("The vendor's request limit is reached: try again later"));
    EXPECT_EQ(hint->visibleRegion().boundingRect(), hint->rect()) << "the cause in view";
    EXPECT_EQ(s.keyField()->visibleRegion().boundingRect(), s.keyField()->rect()) << "the key field in view";
    s.shot(QStringLiteral("speech-step-400-character-message-whole-") + atScale());
}
