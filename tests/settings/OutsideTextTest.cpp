// Text from outside the program shows as the text it is wherever it lands: a service's
// transcript and a model's correction in the Diagnostics pane, a server's error page in a
// sheet's caption, a provider name the user typed in its row and in the delete question.
// Markup in it is neither drawn nor allowed to load the picture it names, and a long device
// name is cut with an ellipsis where it has to be.
#include "PaneFixture.h"
#include "PanesWorld.h"

#include "settings/AudioPane.h"
#include "settings/DiagnosticsPane.h"
#include "settings/SpeechModelsSettingsView.h"
#include "ui/ElidingComboBox.h"

#include <QLabel>
#include <QSignalSpy>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// The label shows the text as it came, and draws none of its markup.
void expectShownAsText(QLabel *label, const QString &text)
{
    // ASSERT leaves only this helper, not the calling test, so callers that use the label
    // themselves have to check it too.
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), text);
    // Under Qt's default AutoText a label guesses from the text whether it is rich text, so the
    // format has to be set explicitly.
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    EXPECT_FALSE(MarkupPayload::drawsMarkup(label)) << label->objectName().toStdString();
}

} // namespace

TEST(OutsideText, TranscriptAndCorrectionShowAsTextInDiagnostics)
{
    MarkupPayload payload;
    PanesWorld world;
    world.fakes.audioScript.audio = {std::vector<float>(4800, 0.25f), 48000};
    TranscriptionScript speech;
    // The lambda refers to payload, which is declared earlier and so outlives the script. Building
    // the body with the JSON library escapes the quotes in the markup, so the text arrives
    // unchanged.
    speech.answer = [&](int) {
        return std::pair<int, std::string>{200, nlohmann::json{{"text", payload.transcript().toStdString()}}.dump()};
    };
    FakeHttpServer chat;
    // The brace levels decide the shape: a list of pairs that start with a string becomes an
    // object, and the extra level around it an array, giving {"choices":[{"message":{...}}]}.
    const nlohmann::json reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", payload.transcript().toStdString()}}}}}}};
    chat.respond(ScriptedResponse::json(200, reply.dump()));
    useRemoteProviders(world.settings, speech.server.endpoint(), chat.url("/v1"));
    world.settings.setCorrectionEnabled(true);

    DiagnosticsView pane(world.settings, world.models, world.platform);
    pane.resize(560, 700);
    pane.show();
    // The spy has to exist before the run starts, or an early end would go unrecorded and the wait
    // below would time out.
    QSignalSpy ended(&pane, &DiagnosticsView::runEnded);
    pane.toggleRecording();
    // The second toggle ends the recording; the transcription and correction finish later, hence
    // the wait for runEnded.
    pane.toggleRecording();
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }, std::chrono::seconds(30)));
    // A failed run would leave the labels without the payload, so the test stops here and prints
    // the pane's own message.
    ASSERT_EQ(pane.errorMessage(), QString());
    settle();
    expectShownAsText(pane.findChild<QLabel *>(QStringLiteral("rawTranscription")), payload.transcript());
    expectShownAsText(pane.findChild<QLabel *>(QStringLiteral("correctedTranscription")), payload.transcript());
    screenshot(&pane, QStringLiteral("diagnostics-markup-shown-as-text"));
}

TEST(OutsideText, AnErrorPageIsNotQuotedInTheSheetsCaption)
{
    MarkupPayload payload;
    PaneFixture f;
    SpeechModelsSettingsView pane(*f.settings, *f.models, f.platform);
    pane.show();
    FakeHttpServer server;
    // The markup travels in the body of a failing answer, so it could reach the caption only by
    // way of the error message.
    server.respond({502, payload.errorPage().toStdString(), {{"Content-Type", "text/html"}}});
    RemoteProviderSheet *sheet = openFilledAddSheet(pane, QStringLiteral("OpenAI"),
                                                    server.url("/v1/audio/transcriptions"), QStringLiteral("sk-x"));
    ASSERT_NE(sheet, nullptr);
    // The listing ends asynchronously; once this has passed, the error holds a value and can be
    // dereferenced below.
    ASSERT_TRUE(waitUntil([&] { return sheet->listing().error().has_value(); }));
    settle();
    auto *caption = child<QLabel>(sheet, QStringLiteral("modelError"));
    ASSERT_TRUE(caption->isVisible());
    expectShownAsText(caption, *sheet->listing().error());
    // The first check only compares the caption with the listing's error, which would hold even if
    // both quoted the page. The fixed wording here rules that out: of the answer, only the status
    // 502 appears.
    EXPECT_EQ(caption->text(), QStringLiteral("API error: A gateway got no valid answer from the server behind it (HTTP 502)"))
        << "the page is not quoted";
    EXPECT_FALSE(MarkupPayload::drawsMarkup(caption));
    screenshot(sheet, QStringLiteral("speech-add-openai-error-page-status-alone"));
}

TEST(OutsideText, AProviderNameShowsAsTypedInItsRowAndTheDeleteQuestion)
{
    REQUIRE_KEYRING();
    PaneFixture f;
    RemoteASRProvider provider(QStringLiteral("id-markup"), MarkupPayload::providerName(), RemoteASRProviderType::openai);
    f.accountsUsed.append(provider.keychainAccount());
    // The provider is in the settings before the pane is built, so its row belongs to the pane's
    // first contents.
    f.settings->mutateASRConfig([&](ASRProviderConfig &c) { c.remoteProviders.append(provider); });
    SpeechModelsSettingsView pane(*f.settings, *f.models, f.platform);
    pane.resize(440, 300);
    pane.show();
    settle();
    // The row is looked up by id, so finding it does not depend on how the name is shown.
    ProviderRow *row = pane.row(provider.id);
    ASSERT_NE(row, nullptr);
    expectShownAsText(child<QLabel>(row, QStringLiteral("name")), MarkupPayload::providerName());
    screenshot(&pane, QStringLiteral("speech-models-provider-name-shown-as-text"));

    click(row->deleteButton());
    QMessageBox *question = openConfirmation();
    ASSERT_NE(question, nullptr);
    // Qt gives the text label of a QMessageBox this object name. If it were not found, the helper
    // would report the null pointer.
    expectShownAsText(question->findChild<QLabel *>(QStringLiteral("qt_msgbox_label")),
                      QStringLiteral("Delete \"%1\"?").arg(MarkupPayload::providerName()));
    screenshot(question, QStringLiteral("speech-delete-provider-name-shown-as-text"));
    // The question is answered with no only after its label was checked and its picture taken, as
    // both need it open.
    answerConfirmation(false);
}

TEST(OutsideText, ALongDeviceNameIsCutWithAnEllipsisInTheAudioPane)
{
    PanesWorld world;
    const QString name = QStringLiteral("Built-in Audio Analog Stereo with the Long Name of a USB Conference "
                                        "Room Microphone Array");
    // The id and the name differ, and the settings select by id, so the long name can reach the
    // picker only through the device list.
    world.fakes.audioScript.devices = {{QStringLiteral("alsa_input.usb-long"), name}};
    world.settings.setSelectedDeviceID(QStringLiteral("alsa_input.usb-long"));
    AudioSettingsView pane(world.settings, world.platform);
    pane.resize(450, 400);
    pane.show();
    settle();
    auto *picker = child<ElidingComboBox>(&pane, QStringLiteral("microphonePicker"));
    // The current text keeps the full name; the cut applies only to what shownText() returns.
    EXPECT_EQ(picker->currentText(), name);
    // The window system's resize can come after the first layout pass: wait for the one at the
    // pane's width.
    EXPECT_TRUE(waitUntil([&] {
        // Both conditions have to hold in the same pass: the text ends in an ellipsis (U+2026),
        // and the picker's right edge, mapped to the pane's coordinates, lies within its width.
        return picker->shownText().endsWith(QChar(0x2026)) &&
               picker->mapTo(&pane, QPoint(picker->width(), 0)).x() <= pane.width();
    }));
    // The two conditions are checked again one by one, so that after a timeout the output tells
    // which of them failed and with what text.
    EXPECT_TRUE(picker->shownText().endsWith(QChar(0x2026))) << picker->shownText().toStdString();
    EXPECT_LE(picker->mapTo(&pane, QPoint(picker->width(), 0)).x(), pane.width()) << "the picker stays on the pane";
    auto *current = child<QLabel>(&pane, QStringLiteral("currentDevice"));
    EXPECT_EQ(current->text(), QStringLiteral("Current: ") + name);
    // This line carries the whole name, uncut, so it has to stay within the pane by other means
    // than an ellipsis.
    EXPECT_LE(current->mapTo(&pane, QPoint(current->width(), 0)).x(), pane.width()) << "the line wraps";
    screenshot(&pane, QStringLiteral("audio-long-device-name"));
}
