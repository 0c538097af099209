// The longest message a vendor sends, at the scale the test runs at (QT_SCALE_FACTOR; the
// tests run at 1, 1.5 and 2): wrapped whole and in view in the settings sheets and in the
// wizard's speech step, with nothing of it only in a tooltip.
#include "providers/FakeHttpServer.h"
#include "settings/LLMModelsSettingsView.h"
#include "settings/PaneFixture.h"
#include "settings/RemoteProviderSheet.h"
#include "settings/SpeechModelsSettingsView.h"
#include "setup/ProviderStepFixture.h"
#include "setup/LLMCorrectionStepView.h"
#include "setup/SpeechRecognitionStepView.h"
#include "support/VendorMessage.h"
#include "ui/ErrorCaption.h"
#include "ui/Style.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// Builds the error body a vendor's reply carries, with only the message varying. dump() escapes
// what JSON needs escaped, so the message may hold quotes or line breaks.
std::string vendorError(const std::string &message)
{
    return nlohmann::json{{"error", {{"message", message}, {"type", "requests"}, {"code", "rate_limit_exceeded"}}}}.dump();
}

// The caption's text must equal these words plus the vendor's message, so a shortened text fails
// on equality. How the text is painted is checked apart from that, by shownWholeInView.
const QString limitWords = QStringLiteral("API error: Too many requests, or the quota is used up (HTTP 429): ");

} // namespace

TEST(WholeMessages, TheLongestVendorMessageShowsWholeInTheProviderSheets)
{
    const std::string message = vendorMessage(400);
    // Each pass has its own server, fixture and pane, so the second sheet cannot show a listing
    // left over from the first.
    for (const bool speech : {true, false}) {
        SCOPED_TRACE(speech ? "speech sheet" : "correction sheet");
        FakeHttpServer server;
        // Scripted before the sheet opens, because filling the sheet is enough to start the
        // listing that meets this reply.
        server.respond(ScriptedResponse::json(429, vendorError(message)));
        PaneFixture f;
        f.settings->setCorrectionEnabled(true);
        // Held by the base type, so both panes go through the same openFilledAddSheet call and the
        // same checks.
        std::unique_ptr<ProvidersPane> pane;
        if (speech)
            pane = std::make_unique<SpeechModelsSettingsView>(*f.settings, *f.models, f.platform);
        else
            pane = std::make_unique<LLMModelsSettingsView>(*f.settings, *f.models, f.platform);
        pane->resize(440, 420);
        pane->show();
        RemoteProviderSheet *sheet = openFilledAddSheet(
            *pane, QStringLiteral("OpenAI"), server.url(speech ? "/v1/audio/transcriptions" : "/v1"), QStringLiteral("sk-x"));
        // Must end the test here, as the next line goes through the pointer.
        ASSERT_NE(sheet, nullptr);
        // The reply arrives later, through the event loop. This waits for the error in the
        // listing; the settle after it gives the caption time to take the text and be laid out.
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
    // The scripted answers go by the key typed: "sk-limited" gets the 429. It is set before the
    // step opens, so the answer is there when the typed key starts a listing.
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
    // The cause is said twice: in this short fixed sentence, and in the caption that carries the
    // vendor's own words. Both have to fit beside the key field.
    EXPECT_EQ(hint->text(), QStringLiteral("The vendor's request limit is reached: try again later"));
    // visibleRegion() is clipped by the parents, so its bounds equal rect() only when no edge is
    // scrolled away or cut off.
    EXPECT_EQ(hint->visibleRegion().boundingRect(), hint->rect()) << "the cause in view";
    EXPECT_EQ(s.keyField()->visibleRegion().boundingRect(), s.keyField()->rect()) << "the key field in view";
    s.shot(QStringLiteral("speech-step-400-character-message-whole-") + atScale());
}

namespace {

// The window as the X server shows it now (what was painted, not a fresh rendering).
QImage onScreen(QWidget *window)
{
    // This reads the window by its id from the screen, so callers wait for the window to be
    // exposed and let painting settle first. The image keeps its pixel ratio, which redPixels
    // needs.
    QScreen *screen = window->screen();
    return screen->grabWindow(window->winId()).toImage();
}

// Pixels of the error red in the widget's part of the window's picture.
int redPixels(const QImage &picture, QWidget *window, QWidget *widget, const QRect &part)
{
    const qreal ratio = picture.devicePixelRatio() > 0 ? picture.devicePixelRatio() : 1.0;
    // The part is given in the widget's own coordinates, and mapTo needs the window to be an
    // ancestor of the widget.
    const QRect inWindow(widget->mapTo(window, part.topLeft()), part.size());
    // Widget coordinates become image pixels: at a ratio of 1.5 a part at (20, 40) sized 100 by 10
    // becomes (30, 60) sized 150 by 15. Clipping to the picture keeps pixelColor in range.
    const QRect pixels = QRect(inWindow.topLeft() * ratio, inWindow.size() * ratio).intersected(picture.rect());
    int count = 0;
    // QRect's bottom() and right() are the last pixel inside, hence <=. For an empty rectangle
    // they lie before the start, so the loops do not run and the count is 0.
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            // The comparison adds 1 or 0. A pixel of (200, 40, 40) counts; a grey of (200, 200,
            // 200) fails on green and blue, and black fails on red.
            count += c.red() > 150 && c.green() < 110 && c.blue() < 110;
        }
    return count;
}

} // namespace

// Each listing's message replaces the last on screen: a long one grows the caption to all its
// lines in view, a shorter one after it and a listing that works leave nothing of it painted.
template <typename StepView, SetupStep which>
void messagesReplaceEachOtherOnScreen(const QString &name)
{
    const std::string message = vendorMessage(400);
    ProviderStepFixture<StepView, which> s;
    // Three keys give three different outcomes within one open step, so typing the next key is all
    // it takes to replace the message.
    s.servers.failListing("sk-limited", 429, message);
    s.servers.failListing("sk-broken", 500, "The server had an error.");
    s.servers.listModels("sk-good", {"whisper-1", "gpt-4o-mini"});
    StepView *step = s.open();
    // The pictures are taken from the screen, so an unexposed window would have nothing painted to
    // look at.
    ASSERT_TRUE(windowExposed(s.window()));
    if constexpr (which == SetupStep::llmCorrection) {
        click(s.template find<QAbstractButton>(QStringLiteral("correctionSwitch")));
        settle();
    }
    s.pickProvider(1);
    auto *caption = s.template find<ErrorCaption>(QStringLiteral("modelLoadError"));
    auto *box = s.template find<QWidget>(QStringLiteral("providerBox"));
    // Types a key and waits for that key's own outcome. An error left from the key before does not
    // end the wait, since each expected ending differs; an empty text means models must be listed
    // instead.
    const auto listed = [&](const QString &key, const QString &text) {
        s.typeKey(key);
        return waitUntil([&] {
            if (text.isEmpty())
                return !step->isLoadingModels() && !step->availableModels().isEmpty();
            return !step->isLoadingModels() && step->modelLoadError().value_or(QString()).endsWith(text);
        });
    };
    // Below the caption, to the box's end: nothing red of an earlier, longer message.
    const auto belowCaption = [&] {
        // A hidden caption counts as a rectangle of no height at the top: its bottom() is -1, so
        // the area below starts at 0 and is the whole box. A caption from 50 with height 20 has
        // bottom 69, so the area starts at 70.
        const QRect shown = caption->isVisible() ? QRect(caption->mapTo(box, QPoint()), caption->size()) : QRect(0, 0, box->width(), 0);
        return QRect(0, shown.bottom() + 1, box->width(), box->height() - shown.bottom() - 1);
    };
    // Pictures are kept only when the variable names a folder; the checks do not depend on them.
    const auto save = [&](const QImage &picture, const QString &what) {
        const QString dir = qEnvironmentVariable("QUILLMERE_TEST_ARTIFACTS");
        if (!dir.isEmpty())
            picture.save(QStringLiteral("%1/ui/%2-on-screen-%3-%4.png").arg(dir, name, what, atScale()));
    };

    ASSERT_TRUE(listed(QStringLiteral("sk-limited"), QStringLiteral("[end]")));
    // The caption may still be growing when the error is already stored, so being whole in view is
    // waited for as well.
    ASSERT_TRUE(waitUntil([&] { return shownWholeInView(caption); })) << shownWholeInView(caption).message();
    EXPECT_GE(caption->shownLines().size(), 4);
    settle();
    QImage picture = onScreen(s.window());
    save(picture, QStringLiteral("400-character-message"));
    // Only the lowest quarter is counted: of a caption 80 high, the last 20. Red there shows that
    // the grown part was really painted, not just laid out.
    EXPECT_GT(redPixels(picture, s.window(), caption, caption->rect().adjusted(0, caption->height() * 3 / 4, 0, 0)), 20)
        << "its last lines are painted";

    ASSERT_TRUE(listed(QStringLiteral("sk-broken"), QStringLiteral("The server had an error.")));
    settle();
    picture = onScreen(s.window());
    save(picture, QStringLiteral("shorter-message-after-long"));
    // Down from at least four lines, so the room the long message took now lies in the area that
    // the next check searches.
    EXPECT_LT(caption->shownLines().size(), 3);
    EXPECT_EQ(redPixels(picture, s.window(), box, belowCaption()), 0) << "nothing of the longer message stays";

    ASSERT_TRUE(listed(QStringLiteral("sk-good"), QString()));
    settle();
    picture = onScreen(s.window());
    save(picture, QStringLiteral("models-listed-after-errors"));
    EXPECT_TRUE(caption->text().isEmpty());
    // No message is expected now, so the whole box is searched, the caption's place included.
    EXPECT_EQ(redPixels(picture, s.window(), box, box->rect()), 0) << "a working key shows no red";
}

TEST(WholeMessages, AShorterMessageAndThenAListingLeaveNothingOfTheLongOneOnScreen)
{
    if (!onXServer())
        GTEST_SKIP() << "what the X server shows is looked at";
    {
        SCOPED_TRACE("speech step");
        // A failed ASSERT inside the helper returns from the helper only, so the correction step
        // is still tried after a failure in the speech step.
        messagesReplaceEachOtherOnScreen<SpeechRecognitionStepView, SetupStep::speechRecognition>(QStringLiteral("speech-step"));
    }
    {
        SCOPED_TRACE("correction step");
        messagesReplaceEachOtherOnScreen<LLMCorrectionStepView, SetupStep::llmCorrection>(QStringLiteral("correction-step"));
    }
}

// An endpoint longer than its field shows its start ("http:") once the focus has gone on, so
// the user sees which address it is; the field keeps the whole text.
TEST(WholeMessages, AnUnfocusedEndpointFieldShowsTheStartOfItsAddress)
{
    PaneFixture f;
    SpeechModelsSettingsView pane(*f.settings, *f.models, f.platform);
    style::setUpInput(&pane);
    pane.resize(440, 420);
    pane.show();
    // Nothing has to answer at this address: the test looks at the field alone and waits for no
    // listing.
    const QString endpoint = QStringLiteral("http://127.0.0.1:9/a/very/long/path/of/a/gateway/in/front/of/the/vendor/"
                                            "v1/audio/transcriptions");
    RemoteProviderSheet *sheet = openFilledAddSheet(pane, QStringLiteral("OpenAI"), endpoint, QStringLiteral("sk-x"));
    ASSERT_NE(sheet, nullptr);
    QLineEdit *field = sheet->endpointField();
    // Moving the focus to another field is the event under test; the endpoint field has to react
    // to losing it.
    sheet->keyField()->setFocus();
    settle();
    ASSERT_FALSE(field->hasFocus());
    EXPECT_EQ(field->text(), endpoint);
    // Without this the test could pass for nothing, since an address that fits shows its start
    // wherever the cursor is.
    ASSERT_GT(field->fontMetrics().horizontalAdvance(endpoint), field->width()) << "longer than the field";
    // A QLineEdit scrolls to keep its cursor visible, so a cursor at 0 means the start of the text
    // is what shows.
    EXPECT_EQ(field->cursorPosition(), 0) << "its start in view";
    screenshot(sheet, QStringLiteral("sheet-unfocused-endpoint-shows-its-start-") + atScale());
    // Set while another field has the focus: its start too.
    field->setText(endpoint + QStringLiteral("/more"));
    // QLineEdit::setText leaves the cursor at the end, so a 0 here shows that it is brought back
    // even when no focus change follows.
    EXPECT_EQ(field->cursorPosition(), 0);
}
