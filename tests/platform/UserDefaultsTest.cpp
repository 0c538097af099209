/*
 * Checks that a settings store keeps typed values across reopening, and how it behaves when its
 * path is not a regular file. The reopening tests write through one store, then read through a
 * second one opened on the same path, so the answers come from the file. The copy test reads
 * through another handle instead. The FIFO test runs the store on a second thread, so that a
 * blocked open becomes a reported failure and not a hung suite.
 */
#include "platform/DefaultsFile.h"
#include "platform/UserDefaults.h"

#include "support/async.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using quillmere::UserDefaults;
using quillmere::test::IntegerCase;
using quillmere::test::writeDefaultsFile;

namespace {

// The temporary folder goes away with this object, so it must outlive the stores opened in it.
struct DefaultsFile {
    QTemporaryDir dir;
    QString path() const { return dir.filePath("defaults.ini"); }
    UserDefaults open() const { return UserDefaults::atFile(path()); }
};

} // namespace

TEST(UserDefaults, IntegerReadAfterReopen)
{
    // A result of 0 does not tell an absent key from a stored 0, text or data. "3.7" reads as 3,
    // cut and not rounded to 4, and 9000000000 would not fit in 32 bits.
    const std::vector<IntegerCase> cases = {
        {"absent", [](UserDefaults &) {}, 0},
        {"stored 61", [](UserDefaults &d) { d.setInteger("k", 61); }, 61},
        {"stored -1", [](UserDefaults &d) { d.setInteger("k", -1); }, -1},
        {"stored 0", [](UserDefaults &d) { d.setInteger("k", 0); }, 0},
        {"not a number", [](UserDefaults &d) { d.setString("k", "abc"); }, 0},
        {"fraction", [](UserDefaults &d) { d.setString("k", "3.7"); }, 3},
        {"data", [](UserDefaults &d) { d.setData("k", QByteArray("\x01\x02", 2)); }, 0},
        {"large", [](UserDefaults &d) { d.setInteger("k", 9000000000LL); }, 9000000000LL},
    };
    for (const auto &c : cases) {
        // A new folder for each case, since all use the key "k".
        DefaultsFile f;
        writeDefaultsFile(f.path(), c.write);
        EXPECT_EQ(f.open().integer("k"), c.expected) << c.name;
    }
}

TEST(UserDefaults, TypedReadsSurviveReopen)
{
    DefaultsFile f;
    {
        auto d = f.open();
        d.setString("s", "device-1");
        d.setBoolean("b", true);
        d.setData("j", QByteArray("{\"a\":1}"));
        d.sync();
    }
    auto d = f.open();
    EXPECT_EQ(d.string("s"), QString("device-1"));
    EXPECT_TRUE(d.boolean("b"));
    EXPECT_FALSE(d.boolean("missing"));
    EXPECT_EQ(d.data("j"), QByteArray("{\"a\":1}"));
    EXPECT_EQ(d.data("s"), std::nullopt) << "a string is not data";
    EXPECT_EQ(d.string("j"), std::nullopt) << "data is not a string";
    EXPECT_EQ(d.string("missing"), std::nullopt);
    EXPECT_TRUE(d.contains("s"));
    EXPECT_FALSE(d.contains("missing"));
    d.remove("s");
    EXPECT_FALSE(d.contains("s"));
}

TEST(UserDefaults, CopiesShareOneStore)
{
    DefaultsFile f;
    auto a = f.open();
    // Copied before the write, so b can see 5 only through shared state.
    UserDefaults b = a;
    a.setInteger("k", 5);
    EXPECT_EQ(b.integer("k"), 5);
}

// Opening a FIFO waits for the other end: a store that opened one would hang its thread. Nothing
// there is opened; what is set holds in memory, and writes say why they did not reach it.
TEST(UserDefaults, APathThatIsNotARegularFileIsNeverOpened)
{
    DefaultsFile f;
    ASSERT_EQ(::mkfifo(QFile::encodeName(f.path()).constData(), 0600), 0);
    auto d = f.open();
    auto work = std::async(std::launch::async, [&] {
        EXPECT_EQ(d.readProblem(), QStringLiteral("it is not a regular file"));
        EXPECT_FALSE(d.contains("k"));
        d.setInteger("k", 5);
        d.setString("s", "kept");
        d.sync();
        EXPECT_EQ(d.integer("k"), 5);
        EXPECT_EQ(d.string("s"), QStringLiteral("kept"));
        EXPECT_EQ(d.writeProblem(), QStringLiteral("it is not a regular file"));
        d.reopen();
        EXPECT_FALSE(d.contains("k")) << "opened anew, the store is empty again";
    });
    // No fatal assertion here: leaving early would destroy the future, whose destructor waits for
    // the stuck thread.
    if (work.wait_for(quillmere::test::scaled(std::chrono::seconds(20)).value) != std::future_status::ready) {
        ADD_FAILURE() << "the store opened the FIFO and waits on it";
        // The other end, so that the blocked open returns.
        while (work.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            // The write end frees a blocked reader and fails at once if there is none; the read
            // end frees a blocked writer.
            for (int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK})
                if (const int fd = ::open(QFile::encodeName(f.path()).constData(), flags); fd >= 0)
                    ::close(fd);
        }
    }
    // Rethrows what the thread threw.
    work.get();
    struct stat st {};
    // lstat does not follow links, so a link put in the FIFO's place would show.
    ASSERT_EQ(::lstat(QFile::encodeName(f.path()).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays as it was";
}
