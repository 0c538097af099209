// The paster's clipboard steps and log lines over a clipboard and keystroke that the tests
// provide.
#include "Fakes.h"
#include "support/async.h"

#include "dictation/AccessibilityPaster.h"
#include "support/FakePlatform.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

class PasterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto clipboard = std::make_unique<FakeClipboard>();
        m_clipboard = clipboard.get();
        auto keystroke = std::make_unique<FakeKeystrokeSender>(m_clipboard);
        m_keystroke = keystroke.get();
        m_paster = std::make_unique<AccessibilityPaster>(std::move(clipboard), std::move(keystroke));
    }

    void putOldContent()
    {
        auto content = std::make_unique<QMimeData>();
        content->setText("old text");
        content->setData("image/png", QByteArray("\x89PNG-bytes", 10));
        m_clipboard->setForeignContent(Selection::clipboard, std::move(content));
    }

    // The restore's timers: the earliest and the latest moment the old content comes back.
    QTimer *restoreTimer(const char *name) const
    {
        return m_paster->findChild<QTimer *>(QString::fromLatin1(name));
    }

    // No restore can come later: neither timer runs.
    void expectNoRestoreScheduled() const
    {
        EXPECT_FALSE(restoreTimer("earliestRestore")->isActive());
        EXPECT_FALSE(restoreTimer("latestRestore")->isActive());
    }

    bool pasteQuietly(const QString &text)
    {
        ::testing::internal::CaptureStdout();
        const bool ok = runTask(m_paster->paste(text));
        ::testing::internal::GetCapturedStdout();
        return ok;
    }

    FakeClipboard *m_clipboard = nullptr;
    FakeKeystrokeSender *m_keystroke = nullptr;
    std::unique_ptr<AccessibilityPaster> m_paster;
};

struct LogCase {
    const char *name;
    QString text;
    std::string firstLine;
};

class PasterLog : public PasterTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(PasterLog, LogsTheFirstFiftyCharacters)
{
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(runTask(m_paster->paste(GetParam().text)));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().firstLine
                                                            + "[AX] Using clipboard + Ctrl+V...\n"
                                                              "[AX] SUCCESS via clipboard + Ctrl+V\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasterLog,
    ::testing::Values(
        LogCase{"Long", QString(70, 'a') + QString(50, 'b'),
                "[AX] Attempting to paste text: " + std::string(50, 'a') + "...\n"},
        LogCase{"Empty", "", "[AX] Attempting to paste text: ...\n"},
        LogCase{"Short", "hi there", "[AX] Attempting to paste text: hi there...\n"},
        // 49 letters, then a letter with a combining accent and a flag: each counts as one.
        LogCase{"UserPerceivedCharacters", QString(49, 'x') + QString::fromUtf8("e\xcc\x81\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"),
                "[AX] Attempting to paste text: " + std::string(49, 'x') + "e\xcc\x81...\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PasterTest, DictatedTextIsOnTheClipboardWhenTheKeystrokeGoes)
{
    putOldContent();
    EXPECT_TRUE(pasteQuietly("dictated"));
    EXPECT_EQ(m_keystroke->textAtPost, std::vector<QString>{"dictated"});
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "dictated");
}

TEST_F(PasterTest, EveryFormatComesBackOnceTheTargetFetchedTheText)
{
    putOldContent();
    pasteQuietly("dictated");
    m_clipboard->fetch();
    // Fetched before the least delay: still waiting for it.
    EXPECT_TRUE(m_paster->restorePending());
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "dictated");
    EXPECT_TRUE(waitUntil([this] { return !m_paster->restorePending(); }));
    EXPECT_EQ(m_clipboard->restores, 1);
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "old text");
    EXPECT_EQ(m_clipboard->dataOf(Selection::clipboard)->data("image/png"), QByteArray("\x89PNG-bytes", 10));
}

TEST_F(PasterTest, FetchAfterTheLeastDelayRestoresAtOnce)
{
    putOldContent();
    QSignalSpy earliest(restoreTimer("earliestRestore"), &QTimer::timeout);
    pasteQuietly("dictated");
    ASSERT_TRUE(waitUntil([&] { return earliest.count() == 1; }));
    EXPECT_TRUE(m_paster->restorePending());  // no fetch yet: the text stays for the target
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "dictated");
    m_clipboard->fetch();
    QCoreApplication::processEvents();
    EXPECT_FALSE(m_paster->restorePending());
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "old text");
}

TEST_F(PasterTest, WithoutAFetchTheOldContentComesBackAtTheLatestDelay)
{
    putOldContent();
    pasteQuietly("dictated");
    EXPECT_TRUE(waitUntil([this] { return !m_paster->restorePending(); }, std::chrono::seconds(5)));
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "old text");
}

TEST_F(PasterTest, EmptyClipboardKeepsTheDictatedText)
{
    EXPECT_TRUE(pasteQuietly("dictated"));
    EXPECT_FALSE(m_paster->restorePending());
    expectNoRestoreScheduled();
    QCoreApplication::processEvents();
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "dictated");
    EXPECT_EQ(m_clipboard->restores, 0);
}

TEST_F(PasterTest, KeystrokeThatCannotBePostedLeavesTheDictatedText)
{
    putOldContent();
    m_keystroke->result = false;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(runTask(m_paster->paste("dictated")));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[AX] Attempting to paste text: dictated...\n"
                                                        "[AX] Using clipboard + Ctrl+V...\n"
                                                        "[AX] FAILED: clipboard paste failed\n");
    EXPECT_FALSE(m_paster->restorePending());
    expectNoRestoreScheduled();
    QCoreApplication::processEvents();
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "dictated");
    EXPECT_EQ(m_clipboard->restores, 0);
}

TEST_F(PasterTest, BackToBackPastesRestoreWhatTheUserHadBefore)
{
    putOldContent();
    pasteQuietly("first");
    pasteQuietly("second");
    EXPECT_EQ(m_keystroke->textAtPost, (std::vector<QString>{"first", "second"}));
    m_clipboard->fetch();
    EXPECT_TRUE(waitUntil([this] { return !m_paster->restorePending(); }));
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "old text");
    EXPECT_EQ(m_clipboard->restores, 1);
}

TEST_F(PasterTest, NewCopyByTheUserIsNotOverwritten)
{
    putOldContent();
    pasteQuietly("dictated");
    m_clipboard->setForeignText(Selection::clipboard, "copied meanwhile");
    EXPECT_TRUE(waitUntil([this] { return !m_paster->restorePending(); }, std::chrono::seconds(5)));
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "copied meanwhile");
    EXPECT_EQ(m_clipboard->restores, 0);
}

TEST_F(PasterTest, ClipboardManagerHoldingTheDictatedTextStillGetsTheOldContentBack)
{
    putOldContent();
    pasteQuietly("dictated");
    m_clipboard->takeOver(Selection::clipboard);  // same text, another owner
    EXPECT_TRUE(waitUntil([this] { return !m_paster->restorePending(); }, std::chrono::seconds(5)));
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "old text");
    EXPECT_EQ(m_clipboard->restores, 1);
}

struct ShortcutCase {
    const char *name;
    PasteShortcut shortcut;
    bool primaryToo;
    std::string method;  // in the log
};

class PasterShortcut : public PasterTest, public ::testing::WithParamInterface<ShortcutCase> {};

TEST_P(PasterShortcut, PostsTheFocusedWindowsShortcutAndRestoresWhatItUsed)
{
    putOldContent();
    m_clipboard->setForeignText(Selection::primary, "old selection");
    m_keystroke->focusedShortcut = GetParam().shortcut;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(runTask(m_paster->paste("dictated")));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[AX] Attempting to paste text: dictated...\n"
                                                        "[AX] Using " + GetParam().method + "...\n"
                                                        "[AX] SUCCESS via " + GetParam().method + "\n");
    EXPECT_EQ(m_keystroke->posted, std::vector<PasteShortcut>{GetParam().shortcut});
    EXPECT_EQ(m_clipboard->textOf(Selection::primary), GetParam().primaryToo ? "dictated" : "old selection");
    m_clipboard->fetch(GetParam().primaryToo ? Selection::primary : Selection::clipboard);
    EXPECT_TRUE(waitUntil([this] { return !m_paster->restorePending(); }));
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "old text");
    EXPECT_EQ(m_clipboard->textOf(Selection::primary), "old selection");
}

INSTANTIATE_TEST_SUITE_P(Cases, PasterShortcut,
                         ::testing::Values(ShortcutCase{"ControlV", PasteShortcut::controlV, false, "clipboard + Ctrl+V"},
                                           ShortcutCase{"ControlShiftV", PasteShortcut::controlShiftV, false,
                                                        "clipboard + Ctrl+Shift+V"},
                                           ShortcutCase{"ShiftInsert", PasteShortcut::shiftInsert, true,
                                                        "primary selection + Shift+Insert"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
