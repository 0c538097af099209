// The settings window's model rows and sidebar at the scale the test runs at
// (QT_SCALE_FACTOR; the tests run at 1 and at 1.5), on the test X server: a download's whole
// failure message in its row, rows as high as what they show, and the sidebar's labels
// whole at a 14 pt font.
#include "PaneFixture.h"
#include "models/FakeHub.h"
#include "models/ModelsFeature.h"
#include "platform/NetworkAccess.h"
#include "settings/LocalModelSheet.h"
#include "settings/LocalModels.h"
#include "settings/ProvidersPane.h"
#include "settings/SettingsWindow.h"
#include "ui/ErrorCaption.h"
#include "ui/ModelRow.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <gtest/gtest.h>

#include <optional>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// The registry the application ships.
QByteArray applicationRegistry()
{
    QFile file(QStringLiteral(":/registry.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// A local model sheet over the fixture's speech or correction models.
std::unique_ptr<LocalModelSheet> localSheet(PaneFixture &f, bool speech)
{
    LocalModelsAccess access =
        speech ? localModelsAccess(f.models->transcription()) : localModelsAccess(f.models->correction());
    auto sheet = std::make_unique<LocalModelSheet>(QStringLiteral("Local (on-device)"), access, [] {}, [] {});
    sheet->show();
    return sheet;
}

// The vertical centre of a widget in the row's coordinates.
int middleIn(const QWidget *row, const QWidget *widget)
{
    return widget->mapTo(row, QPoint(0, widget->height() / 2)).y();
}

// Whether the row is as high as its name or its controls take, with the name in its
// middle: no band below the name.
::testing::AssertionResult noEmptyBand(ModelRow *row)
{
    auto *name = row->findChild<QLabel *>(QStringLiteral("name"));
    if (!name)
        return ::testing::AssertionFailure() << "no name";
    const int tallest = qMax(name->height(), 18);
    const QMargins margins = row->layout()->contentsMargins();
    if (row->height() > tallest + margins.top() + margins.bottom() + 2)
        return ::testing::AssertionFailure() << row->height() << " high for a name " << name->height() << " high";
    if (qAbs(middleIn(row, name) - row->height() / 2) > 2)
        return ::testing::AssertionFailure() << "the name's middle at " << middleIn(row, name) << " of "
                                             << row->height();
    return ::testing::AssertionSuccess();
}

} // namespace

// A failed download from the hub shows its whole message in its row, however many lines it
// takes: the row grows to it, in the speech and in the correction sheet.
TEST(ScaledModelRows, AFailedDownloadShowsItsWholeMessageInItsRow)
{
    const ShortTransferTimeout timeout(std::chrono::milliseconds(1500));
    struct Case {
        const char *name;
        bool speech;
        FakeHub::Serve serve;
        QString expected; // the message's end
    };
    const Case cases[] = {
        {"timed-out", true, FakeHub::Serve::stall, QStringLiteral("bytes: The request timed out.")},
        {"server-error", true, FakeHub::Serve::serverError,
         QStringLiteral("The server failed with an internal error (HTTP 500): could not download ggml-base.bin")},
        {"timed-out", false, FakeHub::Serve::stall, QStringLiteral("bytes: The request timed out.")},
        {"refused-with-reason", false, FakeHub::Serve::forbiddenWithReason,
         QStringLiteral("to ask for access.: could not download SmolLM2-135M-Instruct-Q4_K_M.gguf")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.speech ? "speech " : "correction ") + c.name);
        FakeHub hub;
        EndpointOverride endpoint(hub.endpoint());
        // Listed at a model's size: half of the sent part is what a stall leaves.
        const std::string content =
            c.serve == FakeHub::Serve::forbiddenWithReason ? FakeHub::kForbiddenReason : bytesOfSize(2 * 1024 * 1024, 'm');
        const long long listed = 105454144;
        if (c.speech)
            hub.addRepo("ggerganov/whisper.cpp", {{"ggml-base.bin", content, c.serve, listed}});
        else
            hub.addRepo("HuggingFaceTB/SmolLM2-135M-Instruct-GGUF",
                        {{"SmolLM2-135M-Instruct-Q4_K_M.gguf", content, c.serve, listed}});
        PaneFixture f;
        // All the application's models, so that the sheet scrolls.
        f.models = std::make_unique<ModelsFeature>(f.modelsBase(), f.defaults, applicationRegistry());
        // The sheet as the user opens it: from the pane's row, in the settings window.
        SettingsWindow window(PaneContext{*f.settings, *f.models, f.platform});
        window.show();
        window.selectTab(c.speech ? SettingsTab::speechModels : SettingsTab::llmModels);
        auto *pane = qobject_cast<ProvidersPane *>(window.detail());
        ASSERT_NE(pane, nullptr);
        if (!c.speech)
            f.settings->setCorrectionEnabled(true);
        settle();
        click(pane->row(QStringLiteral("local"))->editButton());
        auto *sheet = dynamic_cast<LocalModelSheet *>(pane->providerSheet());
        ASSERT_NE(sheet, nullptr);
        ModelRow *row = sheet->row(QLatin1String(c.speech ? "whisper-base" : "smollm2-135m"));
        ASSERT_NE(row, nullptr);
        click(row->downloadButton());
        ASSERT_TRUE(waitUntil([&] { return row->downloadError()->isVisible(); }, std::chrono::seconds(30)));
        settle();
        const QString message = row->downloadError()->text();
        EXPECT_TRUE(message.endsWith(c.expected)) << message.toStdString();
        EXPECT_GE(row->downloadError()->shownLines().size(), 3) << "a message of several lines";
        EXPECT_TRUE(shownWholeInView(row->downloadError()));
        const QRect caption(row->downloadError()->mapTo(row, QPoint()), row->downloadError()->size());
        EXPECT_TRUE(row->rect().contains(caption)) << "the row holds the whole caption";
        screenshot(sheet, QStringLiteral("local-sheet-%1-%2-failure-whole-%3")
                                    .arg(QLatin1String(c.speech ? "speech" : "correction"), QLatin1String(c.name),
                                         atScale()));
    }
}

// A row shows its name in its middle, as high as the name and the controls beside it:
// nothing below the name before a download, during it only the bar.
TEST(ScaledModelRows, RowsAreAsHighAsWhatTheyShow)
{
    // Also in a dark look with a larger font.
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        std::optional<DarkLook> darkLook;
        if (dark)
            darkLook.emplace();
        const QString look = dark ? QStringLiteral("dark-") : QString();
        PaneFixture f;
        f.markWhisperDownloaded(QStringLiteral("tiny"));
        f.models->transcription().refresh();
        std::unique_ptr<LocalModelSheet> sheet = localSheet(f, true);
        settle();
        for (const char *id : {"whisper-tiny", "whisper-base"}) {
            SCOPED_TRACE(id);
            ModelRow *row = sheet->row(QString::fromLatin1(id));
            ASSERT_NE(row, nullptr);
            EXPECT_TRUE(noEmptyBand(row));
        }
        screenshot(sheet.get(), QStringLiteral("local-sheet-rows-without-a-band-") + look + atScale());

        // While it downloads, the bar sits under the name; the row grows by the bar alone.
        ModelRow *base = sheet->row(QStringLiteral("whisper-base"));
        ModelRowState downloading = base->state();
        downloading.isDownloading = true;
        downloading.downloadProgress = 0.4;
        base->setState(downloading);
        settle();
        auto *name = base->findChild<QLabel *>(QStringLiteral("name"));
        EXPECT_TRUE(base->progressBar()->isVisible());
        EXPECT_LE(base->height(), name->height() + 2 + base->progressBar()->height() + 8 + 4);
        EXPECT_GT(base->progressBar()->mapTo(base, QPoint()).y(), name->mapTo(base, QPoint()).y());
        screenshot(sheet.get(), QStringLiteral("local-sheet-row-downloading-") + look + atScale());
    }
}

// At a 14 pt font every sidebar label shows whole; at the default font the sidebar and
// the window keep their sizes.
TEST(ScaledSidebar, LabelsShowWholeAtA14PointFont)
{
    for (const qreal points : {0.0, 14.0}) {
        SCOPED_TRACE(points);
        const QFont before = QApplication::font();
        if (points > 0) {
            QFont larger = before;
            larger.setPointSizeF(points);
            QApplication::setFont(larger);
        }
        {
            PaneFixture f;
            SettingsWindow window(PaneContext{*f.settings, *f.models, f.platform});
            window.resize(window.minimumSize());
            window.show();
            ASSERT_TRUE(windowExposed(&window));
            settle();
            QListWidget *sidebar = window.sidebar();
            if (points == 0) {
                EXPECT_EQ(sidebar->minimumWidth(), SettingsWindow::sidebarMinimumWidth);
                EXPECT_EQ(window.minimumSize(), QSize(SettingsWindow::minimumWidth, SettingsWindow::minimumHeight));
            }
            for (int i = 0; i < sidebar->count(); ++i) {
                QListWidgetItem *item = sidebar->item(i);
                SCOPED_TRACE(item->text().toStdString());
                // Where the item's delegate draws its text, and what the text takes.
                const QStyleOptionViewItem option = sidebarItemOption(sidebar, item, sidebar->visualItemRect(item));
                const QRect text = sidebar->style()->subElementRect(QStyle::SE_ItemViewItemText, &option, sidebar);
                EXPECT_LE(option.fontMetrics.horizontalAdvance(item->text()), text.width()) << "not elided";
                EXPECT_LE(option.fontMetrics.height(), option.rect.height()) << "as high as a line";
                EXPECT_LE(option.rect.right(), sidebar->viewport()->width()) << "within the sidebar";
            }
            screenshot(&window, QStringLiteral("settings-sidebar-%1-%2")
                                    .arg(points > 0 ? QStringLiteral("14pt") : QStringLiteral("default-font"), atScale()));
        }
        QApplication::setFont(before);
    }
}
