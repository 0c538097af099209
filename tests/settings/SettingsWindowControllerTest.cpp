// The Settings window: one window while it is open, re-centred and raised on every
// "Settings...", a fresh window on the first tab after it closed, a fresh pane per selection.
#include "platform/Platform.h"
#include "settings/SettingsWindow.h"
#include "settings/SettingsWindowController.h"
#include "settings/LLMModelsSettingsView.h"
#include "settings/SettingsTab.h"
#include "settings/SpeechModelsSettingsView.h"
#include "statusui/ShellFixture.h"
#include "ui/ErrorCaption.h"
#include "UiTestSupport.h"

#include <QApplication>
#include <QGuiApplication>
#include <QListWidget>
#include <QScreen>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

// Checks the settings window through its controller and on its own: how many windows exist, which
// tab one opens on, and what becomes of a pane when another tab is picked. The controller tests
// hold the window in a QPointer, which turns null when the widget is destroyed, so one pointer
// tells "same window", "closed" and "replaced" apart. The window tests build a SettingsWindow
// straight from a PaneContext over a ShellFixture's stores. The fixture is declared before the
// controller or window, so it is destroyed after them and their references stay valid.
static QPoint screenCentre()
{
    return QGuiApplication::primaryScreen()->availableGeometry().center();
}

TEST(SettingsTab, RawValuesIconsAndOrder)
{
    const QList<SettingsTab> tabs = allSettingsTabs();
    const QStringList titles = {"Speech Models", "LLM Models", "Audio", "Hotkey", "Diagnostics"};
    const QStringList icons = {"waveform.circle", "brain", "mic", "keyboard", "waveform"};
    // An ASSERT, because the loop below indexes tabs up to 4 and a shorter list would be read out
    // of range. A new tab needs this count, the loop bound and both string lists changed together.
    ASSERT_EQ(tabs.size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rawValue(tabs[i]), titles[i]);
        EXPECT_EQ(iconName(tabs[i]), icons[i]);
        EXPECT_EQ(settingsTabFromRaw(titles[i]), tabs[i]);
    }
    // Lookup is exact: "audio" differs just in case and "Audio " just by a trailing blank, yet
    // both give nullopt.
    EXPECT_EQ(settingsTabFromRaw(QStringLiteral("audio")), std::nullopt);
    EXPECT_EQ(settingsTabFromRaw(QStringLiteral("Audio ")), std::nullopt);
}

TEST(SettingsWindowController, ConstructionCreatesNoWindow)
{
    ShellFixture f;
    // Counted after the fixture is built, so that a top-level widget made by the fixture is not
    // blamed on the controller.
    const int before = QApplication::topLevelWidgets().size();
    SettingsWindowController controller(*f.settings, *f.models, f.platform);
    EXPECT_EQ(controller.window(), nullptr);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
    // Comparing addresses shows that the controller works on the fixture's own stores and not on
    // copies.
    EXPECT_EQ(&controller.settings(), f.settings.get());
    EXPECT_EQ(&controller.models(), f.models.get());
}

TEST(SettingsWindowController, ShowsOneCentredFloatingWindowUntilItCloses)
{
    ShellFixture f;
    SettingsWindowController controller(*f.settings, *f.models, f.platform);
    controller.showWindow();
    QPointer<QWidget> first = controller.window();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Quillmere Settings"));
    EXPECT_EQ(first->size(), QSize(600, 450));
    const Qt::WindowFlags flags = first->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    // A distance of 2 leaves room for one pixel of rounding in x and one in y: a rectangle of even
    // width has no middle pixel, so a width of 600 starting at 0 has its centre at 299.
    EXPECT_LE((first->frameGeometry().center() - screenCentre()).manhattanLength(), 2);
    screenshot(first, QStringLiteral("settings-window-speech-models"));

    // Another tab, moved away, "Settings..." again: the same window, centred, same tab.
    auto *window = qobject_cast<SettingsWindow *>(first.data());
    ASSERT_NE(window, nullptr);
    window->selectTab(SettingsTab::hotkey);
    // Without this move the centre check below would pass even if showWindow left the window where
    // it was.
    first->move(0, 0);
    controller.showWindow();
    EXPECT_EQ(controller.window(), first.data());
    EXPECT_EQ(window->selectedTab(), SettingsTab::hotkey);
    EXPECT_LE((first->frameGeometry().center() - screenCentre()).manhattanLength(), 2);
    if (onXServer()) {
        EXPECT_TRUE(waitUntil([&] { return first->isActiveWindow(); })) << "raised and active";
    }

    first->close();
    ASSERT_TRUE(waitUntil([&] {
        // deleteLater acts only when a DeferredDelete event is delivered, and plain event
        // processing may hold such events back when no deeper event loop runs. Sending them
        // explicitly, for whatever receiver, lets the closed window go.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return first.isNull();
    })) << "a closed window is dropped";
    EXPECT_EQ(controller.window(), nullptr);

    controller.showWindow();
    auto *second = qobject_cast<SettingsWindow *>(controller.window());
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(second->selectedTab(), SettingsTab::speechModels) << "a new window opens on the first tab";
    EXPECT_EQ(second->sidebar()->currentRow(), 0);
}

TEST(SettingsWindowController, MinimisedWindowComesBackAndHiddenOneIsReplaced)
{
    ShellFixture f;
    SettingsWindowController controller(*f.settings, *f.models, f.platform);
    controller.showWindow();
    QPointer<QWidget> first = controller.window();
    first->showMinimized();
    // The minimised state has to be in place before the second showWindow, or the test would
    // merely repeat the plain re-show.
    settle();
    controller.showWindow();
    EXPECT_EQ(controller.window(), first.data());
    EXPECT_FALSE(first->isMinimized());

    // A window that exists but is not visible counts as absent.
    first->hide();
    controller.showWindow();
    ASSERT_NE(controller.window(), nullptr);
    EXPECT_NE(controller.window(), first.data());
    // No events are processed between showWindow and this check, so the hidden window has to be
    // destroyed within the call itself.
    EXPECT_TRUE(first.isNull()) << "the controller keeps only the new window";
}

TEST(SettingsWindow, SidebarListsTheFiveTabsAndEachSelectionBuildsAFreshPane)
{
    ShellFixture f;
    SettingsWindow window(PaneContext{*f.settings, *f.models, f.platform});
    QListWidget *sidebar = window.sidebar();
    ASSERT_EQ(sidebar->count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sidebar->item(i)->text(), rawValue(allSettingsTabs()[i]));
        EXPECT_FALSE(sidebar->item(i)->icon().isNull()) << "icon of " << i;
    }
    EXPECT_GE(sidebar->minimumWidth(), 150);
    EXPECT_EQ(window.selectedTab(), SettingsTab::speechModels);

    QPointer<QWidget> speech = window.detail();
    ASSERT_TRUE(speech);
    speech->setProperty("touched", true); // a pane's own state
    sidebar->setCurrentRow(2);
    EXPECT_EQ(window.selectedTab(), SettingsTab::audio);
    // Read straight after setCurrentRow: the old pane is destroyed during the selection, not on a
    // later turn of the event loop.
    EXPECT_TRUE(speech.isNull()) << "the old pane is gone";
    QPointer<QWidget> audio = window.detail();
    sidebar->setCurrentRow(3);
    EXPECT_TRUE(audio.isNull());
    sidebar->setCurrentRow(0);
    ASSERT_NE(window.detail(), nullptr);
    // A dynamic property lives on one widget instance, so its absence proves a new object.
    // Comparing addresses would not do, since the freed one may be reused.
    EXPECT_FALSE(window.detail()->property("touched").isValid()) << "built afresh";
}

// Settings that could not be read at this start are said above every pane, with where the
// old file was kept; readable settings show no such caption.
TEST(SettingsWindow, SaysAboveEveryPaneThatTheStoredSettingsCouldNotBeRead)
{
    ShellFixture f;
    {
        SettingsWindow window(PaneContext{*f.settings, *f.models, f.platform});
        const auto *none = window.findChild<ErrorCaption *>(QStringLiteral("unreadableSettings"));
        // The caption may be absent or merely hidden. This window is not shown, so isVisible()
        // would be false for its children whatever their state; isVisibleTo() asks whether the
        // caption would appear with the window.
        EXPECT_TRUE(!none || !none->isVisibleTo(&window));
    }
    replaceDefaultsFile(f, "\x01\x02 not settings at all\n\xff\xfe");
    ASSERT_TRUE(f.settings->unreadableFile().has_value());
    SettingsWindow window(PaneContext{*f.settings, *f.models, f.platform});
    // The smallest allowed size leaves the caption and pane the least room, so an overlap would
    // show here first.
    window.resize(SettingsWindow::minimumWidth, SettingsWindow::minimumHeight);
    window.show();
    for (const SettingsTab tab : allSettingsTabs()) {
        SCOPED_TRACE(rawValue(tab).toStdString());
        window.selectTab(tab);
        settle();
        auto *caption = child<ErrorCaption>(&window, QStringLiteral("unreadableSettings"));
        ASSERT_NE(caption, nullptr);
        EXPECT_TRUE(caption->isVisible());
        EXPECT_EQ(caption->text(), f.settings->unreadableFileCaption());
        EXPECT_TRUE(caption->text().contains(f.settings->unreadableFile()->keptPath));
        // geometry() is relative to the parent, so this comparison relies on the caption and the
        // pane sharing one.
        EXPECT_LT(caption->geometry().bottom(), window.detail()->geometry().top()) << "above the pane";
    }
    window.selectTab(SettingsTab::speechModels);
    screenshot(&window, QStringLiteral("settings-window-unreadable-settings"));
}

TEST(SettingsWindow, ModelsTabsShowTheirPanesAndAPaneForgetsItsSheetWhenLeft)
{
    ShellFixture f;
    SettingsWindow window(PaneContext{*f.settings, *f.models, f.platform});
    window.show();
    auto *speech = qobject_cast<SpeechModelsSettingsView *>(window.detail());
    ASSERT_NE(speech, nullptr);
    speech->beginAddingProvider(0);
    ASSERT_NE(speech->addSheet(), nullptr);
    QPointer<QDialog> sheet = speech->addSheet();

    // Leaving the tab destroys the pane, so speech dangles from here until it is fetched again
    // below; only the QPointer to the sheet may be read in between.
    window.selectTab(SettingsTab::llmModels);
    EXPECT_NE(qobject_cast<LLMModelsSettingsView *>(window.detail()), nullptr);
    EXPECT_TRUE(sheet.isNull()) << "the pane's sheet goes with it";
    window.selectTab(SettingsTab::speechModels);
    speech = qobject_cast<SpeechModelsSettingsView *>(window.detail());
    ASSERT_NE(speech, nullptr);
    EXPECT_FALSE(speech->providerToAdd().has_value()) << "a new pane starts with no sheet";
    EXPECT_EQ(speech->addSheet(), nullptr);
}
