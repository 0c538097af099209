// The settings window by the keyboard alone: the focus on the pane's first control, a plain
// ring around whatever has it, an on-device model chosen in its sheet and a remote provider
// added through the "+" menu with key presses only, and the wheel over an unfocused picker
// of the sheet changing no model.
#include "support/WindowWait.h"
#include "ListingServers.h"
#include "PaneFixture.h"
#include "settings/LocalModelSheet.h"
#include "settings/SettingsWindow.h"
#include "settings/SettingsWindowController.h"
#include "settings/SpeechModelsSettingsView.h"
#include "ui/ModelRow.h"

#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

const std::string kModels = R"({"object":"list","data":[{"id":"gpt-4o-mini-transcribe"},{"id":"gpt-4o-transcribe"}]})";

struct KeyboardWindow : PaneFixture {
    std::unique_ptr<SettingsWindowController> controller;

    explicit KeyboardWindow(const QStringList &downloaded)
    {
        for (const QString &variant : downloaded)
            markWhisperDownloaded(variant);
        build();
        controller = std::make_unique<SettingsWindowController>(*settings, *models, platform);
        controller->showWindow();
        settle();
    }
    ~KeyboardWindow() { controller.reset(); }

    QWidget *window() const { return controller->window(); }
    SpeechModelsSettingsView *pane() const { return window()->findChild<SpeechModelsSettingsView *>(); }
};

// Runs the action on the menu once it pops up (it runs its own event loop meanwhile).
void onMenuShown(std::function<void(QMenu *)> action)
{
    auto *poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, action] {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget()); menu && menu->isVisible()) {
            poll->stop();
            poll->deleteLater();
            action(menu);
        }
    });
    poll->start();
}

} // namespace

TEST(KeyboardSettings, AModelIsChosenAndAProviderAddedByKeysAlone)
{
    if (!onXServer())
        GTEST_SKIP() << "the focus is drawn in an active window of an X server";
    REQUIRE_KEYRING();
    KeyboardWindow f({QStringLiteral("tiny"), QStringLiteral("base")});
    ASSERT_TRUE(quillmere::test::windowActive(f.window()));
    SpeechModelsSettingsView *pane = f.pane();
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(focusRingAround(pane->addMenuButton())) << "the pane's first control has the focus";
    screenshot(f.window(), QStringLiteral("settings-speech-models-add-focused"));

    // The local engine's sheet: its first row takes the focus; Down and Space choose the next.
    QWidget *gear = child<QWidget>(pane->row(QStringLiteral("local")), QStringLiteral("edit"));
    ASSERT_TRUE(tabTo(gear));
    EXPECT_TRUE(focusRingAround(gear));
    screenshot(f.window(), QStringLiteral("settings-speech-models-gear-focused"));
    pressKey(Qt::Key_Space);
    auto *sheet = dynamic_cast<LocalModelSheet *>(pane->providerSheet());
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(quillmere::test::windowActive(sheet));
    auto *tiny = child<ModelRow>(sheet, QStringLiteral("modelRow:whisper-tiny"));
    auto *base = child<ModelRow>(sheet, QStringLiteral("modelRow:whisper-base"));
    EXPECT_TRUE(focusRingAround(tiny));
    pressKey(Qt::Key_Down);
    EXPECT_TRUE(focusRingAround(base));
    screenshot(sheet, QStringLiteral("settings-local-sheet-row-focused"));
    pressKey(Qt::Key_Space);
    EXPECT_EQ(f.models->transcription().activeModelId(), QStringLiteral("whisper-base"));
    QPointer<QDialog> openSheet = sheet;
    pressKey(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return openSheet.isNull() || !openSheet->isVisible(); }));

    // "+", then the menu's first entry (OpenAI) by the arrows and Return.
    f.window()->activateWindow(); // without a window manager nothing hands the activation back
    ASSERT_TRUE(quillmere::test::windowActive(f.window()));
    pane->addMenuButton()->setFocus(Qt::BacktabFocusReason);
    ListingServer server;
    server.answer("sk-keys", {200, kModels});
    onMenuShown([](QMenu *menu) {
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
    });
    pressKey(Qt::Key_Space);
    auto *add = dynamic_cast<RemoteProviderSheet *>(pane->addSheet());
    ASSERT_NE(add, nullptr);
    ASSERT_TRUE(quillmere::test::windowActive(add));
    EXPECT_TRUE(add->nameField()->hasFocus()) << "the form's first field, not the close button; " << whereTheFocusIs();
    QTest::keyClicks(add->nameField(), QStringLiteral("Work"));
    ASSERT_TRUE(tabTo(add->endpointField()));
    pressKey(Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(add->endpointField(), server.url("/v1/audio/transcriptions"));
    pressKey(Qt::Key_Return); // its editing ends: the key may go there
    pressKey(Qt::Key_Tab, Qt::ShiftModifier);
    ASSERT_TRUE(add->keyField()->hasFocus());
    QTest::keyClicks(add->keyField(), QStringLiteral("sk-keys"));
    ASSERT_TRUE(listingSettled(add));
    settle();
    // A wheel notch over the picker, with the focus still in the key field, picks nothing.
    const QPointF at = QRectF(add->modelPicker()->rect()).center();
    QWheelEvent notch(at, add->modelPicker()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(add->modelPicker(), &notch);
    EXPECT_EQ(add->modelPicker()->currentIndex(), 0) << "still \"Select a model\"";
    ASSERT_TRUE(tabTo(add->modelPicker()));
    EXPECT_TRUE(focusRingAround(add->modelPicker()));
    pressKey(Qt::Key_Down); // from "Select a model" to the first model
    EXPECT_EQ(add->modelPicker()->currentData().toString(), QStringLiteral("gpt-4o-mini-transcribe"));
    ASSERT_TRUE(tabTo(add->commitButton()));
    EXPECT_TRUE(focusRingAround(add->commitButton()));
    screenshot(add, QStringLiteral("settings-add-sheet-commit-focused"));
    QPointer<QDialog> openAdd = add;
    pressKey(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return openAdd.isNull(); }));
    const ASRProviderConfig &config = f.settings->asrConfig();
    ASSERT_EQ(config.remoteProviders.size(), 1);
    EXPECT_EQ(config.remoteProviders[0].name, QStringLiteral("Work"));
    EXPECT_EQ(config.remoteProviders[0].model, QStringLiteral("gpt-4o-mini-transcribe"));
    EXPECT_EQ(f.storedKey(config.remoteProviders[0].keychainAccount()), QStringLiteral("sk-keys"));
}
