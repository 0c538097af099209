#include "configuration/KeychainStore.h"
#include "configuration/SettingsFeature.h"
#include "support/MemorySecretStore.h"
#include "platform/DefaultsFile.h"
#include "support/async.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QProcess>

#include <cstdio>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>

using namespace quillmere;
using quillmere::test::IntegerCase;
using quillmere::test::MemorySecretStore;
using quillmere::test::writeDefaultsFile;

namespace {

// A user-defaults domain in a real QSettings file; each open() is a new launch.
class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    UserDefaults open() const { return UserDefaults::atFile(m_dir.filePath("defaults.ini")); }

    // Writes values as an earlier run would have, and closes the file.
    void seed(const std::function<void(UserDefaults &)> &write) const
    {
        writeDefaultsFile(m_dir.filePath("defaults.ini"), write);
    }

    std::unique_ptr<SettingsFeature> launch() const { return std::make_unique<SettingsFeature>(open()); }

    static QStringList sorted(QStringList keys)
    {
        keys.sort();
        return keys;
    }

    QTemporaryDir m_dir;
    ScopedKeychainBackend m_keychain{std::make_shared<MemorySecretStore>()};
};

const QByteArray kValidLLM =
    R"({"activeProvider":{"remote":{"id":"c1"}},"remoteProviders":[{"id":"c1","name":"Chat","type":"openai","endpoint":"https://e/v1","model":"gpt"}]})";

// Captures standard output while alive.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        m_file = std::tmpfile();
        m_saved = dup(fileno(stdout));
        dup2(fileno(m_file), fileno(stdout));
    }
    QString finish()
    {
        std::fflush(stdout);
        dup2(m_saved, fileno(stdout));
        close(m_saved);
        std::rewind(m_file);
        QByteArray out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0)
            out.append(buf, static_cast<qsizetype>(n));
        std::fclose(m_file);
        return QString::fromUtf8(out);
    }

private:
    std::FILE *m_file = nullptr;
    int m_saved = -1;
};

} // namespace

TEST_F(SettingsStoreTest, FirstLaunchUsesDefaultsAndWritesOnlyTheHotkey)
{
    const auto settings = launch();
    EXPECT_EQ(settings->selectedDeviceID(), QString());
    EXPECT_EQ(settings->hotkeyKeyCode(), 61);
    EXPECT_FALSE(settings->correctionEnabled());
    EXPECT_EQ(settings->asrConfig(), ASRProviderConfig{});
    EXPECT_TRUE(settings->asrConfig().activeProvider.isNone());
    EXPECT_EQ(settings->llmConfig(), LLMProviderConfig{});
    EXPECT_EQ(open().allKeys(), QStringList{"hotkeyKeyCode"});
    EXPECT_EQ(open().integer("hotkeyKeyCode"), 61);
}

TEST_F(SettingsStoreTest, SecondLaunchReadsBackWhatTheFirstStored)
{
    {
        auto first = launch();
        first->setSelectedDeviceID("alsa_input.usb-mic");
        first->setCorrectionEnabled(true);
        first->setActiveASRProvider(ActiveASRProvider::local());
        first->mutateLLMConfig([](LLMProviderConfig &c) {
            c.remoteProviders.append({"c1", "Chat", RemoteLLMProviderType::anthropic, "https://e/v1", "claude"});
        });
    }
    const auto second = launch();
    EXPECT_EQ(second->selectedDeviceID(), "alsa_input.usb-mic");
    EXPECT_EQ(second->hotkeyKeyCode(), 61);
    EXPECT_TRUE(second->correctionEnabled());
    EXPECT_TRUE(second->asrConfig().activeProvider.isLocal());
    ASSERT_EQ(second->llmConfig().remoteProviders.size(), 1);
    EXPECT_EQ(second->llmConfig().remoteProviders[0].model, "claude");
    EXPECT_EQ(sorted(open().allKeys()),
              sorted({"selectedDeviceID", "hotkeyKeyCode", "correctionEnabled", "asrProviderConfig", "llmProviderConfig"}));
}

TEST_F(SettingsStoreTest, StoredHotkeyCodes)
{
    const std::vector<IntegerCase> cases = {
        {"absent", [](UserDefaults &) {}, 61},
        {"61", [](UserDefaults &d) { d.setInteger("hotkeyKeyCode", 61); }, 61},
        {"0 stays 0", [](UserDefaults &d) { d.setInteger("hotkeyKeyCode", 0); }, 0},
        {"-1 means no hotkey", [](UserDefaults &d) { d.setInteger("hotkeyKeyCode", -1); }, -1},
        {"other negative", [](UserDefaults &d) { d.setInteger("hotkeyKeyCode", -7); }, -7},
        {"right control", [](UserDefaults &d) { d.setInteger("hotkeyKeyCode", 62); }, 62},
        {"not a number reads 0", [](UserDefaults &d) { d.setString("hotkeyKeyCode", "abc"); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.ini");
        writeDefaultsFile(path, c.write);
        SettingsFeature settings(UserDefaults::atFile(path));
        EXPECT_EQ(settings.hotkeyKeyCode(), c.expected);
        // Only the absent key is replaced by the default; the rest stays as stored.
        if (std::string(c.name) == "not a number reads 0") {
            EXPECT_EQ(UserDefaults::atFile(path).string("hotkeyKeyCode"), QStringLiteral("abc"));
        } else {
            EXPECT_EQ(UserDefaults::atFile(path).integer("hotkeyKeyCode"), c.expected);
        }
    }
}

TEST_F(SettingsStoreTest, UndecodableSpeechConfigurationFallsBackAndLeavesTheOtherAlone)
{
    const std::vector<QByteArray> unreadable = {
        R"({"activeProvider":{"none":{}},"remoteProviders":[]})",
        R"({"activeProvider":{"none":{},"local":{}},"localConfig":{},"remoteProviders":[]})",
        "not json",
    };
    for (const auto &bytes : unreadable) {
        SCOPED_TRACE(bytes.toStdString());
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.ini");
        {
            auto d = UserDefaults::atFile(path);
            d.setData("asrProviderConfig", bytes);
            d.setData("llmProviderConfig", kValidLLM);
            d.sync();
        }
        SettingsFeature settings(UserDefaults::atFile(path));
        EXPECT_EQ(settings.asrConfig(), ASRProviderConfig{});
        EXPECT_EQ(settings.llmConfig().activeProvider, ActiveLLMProvider::remote("c1"));
        ASSERT_EQ(settings.llmConfig().remoteProviders.size(), 1);
        // Nothing is written until the configuration changes.
        EXPECT_EQ(UserDefaults::atFile(path).data("asrProviderConfig"), bytes);
        EXPECT_FALSE(UserDefaults::atFile(path).contains("asrProviderConfig.unreadable"));
    }
}

// An unreadable stored configuration is said at start: one line each, with the reason, and
// the store reports it until the configuration is saved (and the bytes kept aside).
TEST_F(SettingsStoreTest, AnUnreadableConfigurationIsSaidAtStart)
{
    seed([](UserDefaults &d) {
        d.setData("asrProviderConfig", "{\"activeProvider\": ");
        d.setData("llmProviderConfig", kValidLLM);
    });
    StdoutCapture capture;
    auto settings = launch();
    const QString log = capture.finish();
    EXPECT_EQ(log.count('\n'), 1) << log.toStdString();
    EXPECT_TRUE(log.startsWith("Stored asrProviderConfig could not be read (")) << log.toStdString();
    EXPECT_TRUE(log.endsWith("); its bytes are kept aside when it is next saved\n")) << log.toStdString();
    EXPECT_TRUE(settings->asrConfigUnreadable());
    EXPECT_FALSE(settings->llmConfigUnreadable());

    QSignalSpy changed(settings.get(), &SettingsFeature::asrConfigChanged);
    settings->setActiveASRProvider(ActiveASRProvider::local());
    EXPECT_FALSE(settings->asrConfigUnreadable()) << "kept aside and replaced";
    EXPECT_EQ(changed.count(), 1);

    seed([](UserDefaults &d) { d.setString("llmProviderConfig", "hand edited"); });
    StdoutCapture again;
    EXPECT_TRUE(launch()->llmConfigUnreadable());
    EXPECT_EQ(again.finish(), "Stored llmProviderConfig could not be read (not data); its bytes are kept aside when it "
                              "is next saved\n");
}

// A settings file that cannot be read is moved aside, beside it under a dated name, before
// anything is written: the start says so in one line, the caption says where the old file is,
// and the saves that follow write a new file while the old one stays as it was.
TEST(SettingsFileTest, AnUnreadableSettingsFileIsKeptAsideBeforeAnythingIsWritten)
{
    ScopedKeychainBackend keychain{std::make_shared<MemorySecretStore>()};
    // Bytes of no settings format: a fixed noise with line breaks, "=" and "[" among them.
    QByteArray noise;
    for (quint32 x = 12345, i = 0; i < 4096; ++i) {
        x = x * 1103515245u + 12345u;
        noise.append(char(x >> 24));
    }
    const struct {
        const char *name;
        QByteArray content;  // the file's bytes, or of a file inside the folder in its place
        bool folder;
        QString reason;
    } cases[] = {
        {"binary garbage", noise, false, "the file is not in the settings format"},
        {"text that is not settings", "providers: openai, anthropic\nhotkey right alt\n", false,
         "the file is not in the settings format"},
        {"a folder in its place", "inside", true, "a folder is in its place"},
    };
    const QRegularExpression keptName(QStringLiteral("^defaults\\.ini\\.unreadable-\\d{8}-\\d{6}$"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath("defaults.ini");
        const QString contentPath = c.folder ? path + QStringLiteral("/inside.txt") : path;
        if (c.folder) {
            ASSERT_TRUE(QDir().mkdir(path));
        }
        {
            QFile f(contentPath);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
        }

        StdoutCapture capture;
        auto settings = std::make_unique<SettingsFeature>(UserDefaults::atFile(path));
        const QString log = capture.finish();

        const QStringList kept = QDir(dir.path()).entryList({QStringLiteral("defaults.ini.unreadable-*")},
                                                            QDir::AllEntries | QDir::Hidden);
        ASSERT_EQ(kept.size(), 1) << kept.join(' ').toStdString();
        EXPECT_TRUE(keptName.match(kept[0]).hasMatch()) << kept[0].toStdString();
        const QString keptPath = dir.filePath(kept[0]);
        EXPECT_EQ(log, QStringLiteral("Stored settings could not be read (%1): kept the file as %2 and started with "
                                      "new settings\n").arg(c.reason, keptPath))
            << log.toStdString();
        ASSERT_TRUE(settings->unreadableFile().has_value());
        EXPECT_EQ(settings->unreadableFile()->keptPath, keptPath);
        EXPECT_EQ(settings->unreadableFileCaption(),
                  QStringLiteral("The stored settings could not be read (%1), so Quillmere started with new settings. "
                                 "The old file was kept as %2.").arg(c.reason, keptPath));
        // New settings, written to a new file.
        EXPECT_EQ(settings->hotkeyKeyCode(), 61);
        EXPECT_EQ(settings->asrConfig(), ASRProviderConfig{});
        settings->setActiveASRProvider(ActiveASRProvider::local());
        settings.reset();

        QFile old(c.folder ? keptPath + QStringLiteral("/inside.txt") : keptPath);
        ASSERT_TRUE(old.open(QIODevice::ReadOnly));
        EXPECT_EQ(old.readAll(), c.content) << "the old file is kept as it was";
        EXPECT_TRUE(QFileInfo(path).isFile());
        const auto next = std::make_unique<SettingsFeature>(UserDefaults::atFile(path));
        EXPECT_FALSE(next->unreadableFile().has_value());
        EXPECT_EQ(next->unreadableFileCaption(), QString());
        EXPECT_TRUE(next->asrConfig().activeProvider.isLocal());
        EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("defaults.ini.unreadable-*")}, QDir::AllEntries).size(), 1);
    }
}

// A FIFO in place of the file: opening it would wait for a writer for ever. It is kept aside
// without being opened, and the settings start anew in a regular file.
TEST(SettingsFileTest, AFifoInPlaceOfTheFileIsKeptAsideUnopened)
{
    ScopedKeychainBackend keychain{std::make_shared<MemorySecretStore>()};
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("defaults.ini");
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

    struct Outcome {
        QString log, notice;
        qint64 hotkey = 0;
    };
    StdoutCapture capture;
    std::future<Outcome> built = std::async(std::launch::async, [path] {
        SettingsFeature settings(UserDefaults::atFile(path));
        settings.setCorrectionEnabled(true);
        return Outcome{{}, settings.storeNotice(), settings.hotkeyKeyCode()};
    });
    const bool ended = quillmere::test::waitUntil(
        [&] { return built.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(30));
    if (!ended) {
        // Lets the blocked open end (a writer comes and goes) so the test can.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    Outcome outcome = built.get();
    outcome.log = capture.finish();
    ASSERT_TRUE(ended) << "the settings were not built: the FIFO was opened";

    const QStringList kept = QDir(dir.path()).entryList({QStringLiteral("defaults.ini.unreadable-*")}, QDir::System);
    ASSERT_EQ(kept.size(), 1);
    const QString keptPath = dir.filePath(kept[0]);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(keptPath).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO itself is kept";
    EXPECT_EQ(outcome.log, QStringLiteral("Stored settings could not be read (it is not a regular file): kept the file "
                                          "as %1 and started with new settings\n").arg(keptPath));
    EXPECT_TRUE(outcome.notice.contains(keptPath)) << outcome.notice.toStdString();
    EXPECT_EQ(outcome.hotkey, 61);
    EXPECT_TRUE(QFileInfo(path).isFile());
    EXPECT_TRUE(SettingsFeature(UserDefaults::atFile(path)).correctionEnabled());
}

namespace {

// Makes a folder read-only for the test's life: immutable for root (whom permissions do not
// stop), without write permission for anyone else. False when that cannot be done here.
struct ReadOnlyFolder {
    QString path;
    bool immutable = ::geteuid() == 0;
    bool apply()
    {
        if (immutable)
            return QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path}) == 0;
        return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    ~ReadOnlyFolder()
    {
        if (immutable)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path});
        else
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
};

} // namespace

// Writes that do not reach the file are said once, in the log and in what the windows show,
// and what was set stays in effect.
TEST(SettingsFileTest, AFailedWriteIsSaidOnceAndWhatWasSetHolds)
{
    ScopedKeychainBackend keychain{std::make_shared<MemorySecretStore>()};
    const QString tail = QStringLiteral("); what is set holds until Quillmere ends");
    auto writeLines = [&](const QString &log) {
        QStringList lines;
        for (const QString &line : log.split(QLatin1Char('\n')))
            if (line.startsWith(QStringLiteral("Settings could not be written to ")))
                lines << line;
        return lines;
    };

    {
        SCOPED_TRACE("the file a dangling link, from the start");
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.ini");
        ASSERT_TRUE(QFile::link(dir.filePath("gone/defaults.ini"), path));
        StdoutCapture capture;
        SettingsFeature settings(UserDefaults::atFile(path));
        settings.setHotkeyKeyCode(37);
        settings.setActiveASRProvider(ActiveASRProvider::local());
        const QStringList lines = writeLines(capture.finish());
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Settings could not be written to %1 (").arg(path)));
        EXPECT_TRUE(lines[0].endsWith(tail)) << lines[0].toStdString();
        ASSERT_TRUE(settings.writeProblem().has_value());
        EXPECT_TRUE(settings.storeNotice().startsWith(QStringLiteral("The settings could not be saved in %1 (%2)")
                                                          .arg(path, *settings.writeProblem())))
            << settings.storeNotice().toStdString();
        EXPECT_EQ(settings.hotkeyKeyCode(), 37);
        EXPECT_TRUE(settings.asrConfig().activeProvider.isLocal());
        EXPECT_FALSE(QFileInfo::exists(path)) << "nothing was written";
    }
    {
        SCOPED_TRACE("a folder that becomes read-only while running");
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.ini");
        StdoutCapture capture;
        SettingsFeature settings(UserDefaults::atFile(path));
        QSignalSpy said(&settings, &SettingsFeature::storeNoticeChanged);
        settings.setCorrectionEnabled(true);
        EXPECT_FALSE(settings.writeProblem().has_value());
        EXPECT_EQ(settings.storeNotice(), QString());
        ReadOnlyFolder readOnly{dir.path()};
        if (!readOnly.apply()) {
            capture.finish();
            GTEST_SKIP() << "no read-only folder can be made here";
        }
        settings.setHotkeyKeyCode(37);
        settings.setSelectedDeviceID(QStringLiteral("mic-2"));
        const QStringList lines = writeLines(capture.finish());
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Settings could not be written to %1 (").arg(path)));
        EXPECT_EQ(said.count(), 1);
        EXPECT_FALSE(settings.storeNotice().isEmpty());
        EXPECT_EQ(settings.hotkeyKeyCode(), 37);
        EXPECT_EQ(settings.selectedDeviceID(), QStringLiteral("mic-2"));
        // On disk (another store of this process would share the unwritten values).
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        EXPECT_TRUE(stored.contains("correctionEnabled=true")) << "the write before holds: " << stored.constData();
        EXPECT_TRUE(stored.contains("hotkeyKeyCode=61")) << stored.constData();
    }
}

TEST_F(SettingsStoreTest, FirstWriteOverAnUnreadableConfigurationKeepsItsBytes)
{
    const QByteArray broken =
        R"({"activeProvider":{"remote":{"id":"p1"}},"localConfig":{},"remoteProviders":[{"id":"p1","name":"Lost","type":"whisperhub"}]})";
    seed([&](UserDefaults &d) { d.setData("llmProviderConfig", broken); });
    {
        auto settings = launch();
        StdoutCapture capture;
        settings->setCorrectionEnabled(true);
        settings->mutateLLMConfig([](LLMProviderConfig &c) { c.activeProvider = ActiveLLMProvider::local(); });
        settings->mutateLLMConfig([](LLMProviderConfig &c) { c.activeProvider = ActiveLLMProvider::none(); });
        const QString log = capture.finish();
        EXPECT_EQ(log.count('\n'), 1) << log.toStdString();
        EXPECT_TRUE(log.contains("llmProviderConfig.unreadable")) << log.toStdString();
    }
    const auto d = open();
    EXPECT_EQ(d.data("llmProviderConfig.unreadable"), broken);
    EXPECT_EQ(decodeLLMProviderConfig(*d.data("llmProviderConfig")), LLMProviderConfig{});
    EXPECT_FALSE(d.contains("asrProviderConfig.unreadable"));

    // A later launch reads the new value and keeps the saved bytes as they are.
    auto again = launch();
    StdoutCapture capture;
    again->mutateLLMConfig([](LLMProviderConfig &) {});
    EXPECT_EQ(capture.finish(), QString());
    EXPECT_EQ(open().data("llmProviderConfig.unreadable"), broken);
}

TEST_F(SettingsStoreTest, EveryUnreadableConfigurationKeepsItsOwnCopy)
{
    const QByteArray first = "not json";
    const QByteArray second = R"({"activeProvider":{"none":{}}})";
    // A launch over an unreadable speech configuration that then changes it; its log.
    const auto changeOver = [&](const QByteArray &stored) {
        seed([&](UserDefaults &d) { d.setData("asrProviderConfig", stored); });
        auto settings = launch();
        StdoutCapture capture;
        settings->setActiveASRProvider(ActiveASRProvider::local());
        return capture.finish();
    };
    EXPECT_TRUE(changeOver(first).endsWith("under asrProviderConfig.unreadable\n"));
    EXPECT_TRUE(changeOver(second).endsWith("under asrProviderConfig.unreadable.2\n"));
    // Bytes kept before are not copied again.
    EXPECT_TRUE(changeOver(first).endsWith("under asrProviderConfig.unreadable\n"));

    const auto d = open();
    EXPECT_EQ(d.data("asrProviderConfig.unreadable"), first);
    EXPECT_EQ(d.data("asrProviderConfig.unreadable.2"), second);
    EXPECT_FALSE(d.contains("asrProviderConfig.unreadable.3"));
}

TEST_F(SettingsStoreTest, ATextStoredInPlaceOfDataIsKeptToo)
{
    seed([](UserDefaults &d) { d.setString("asrProviderConfig", "hand edited"); });
    auto settings = launch();
    EXPECT_EQ(settings->asrConfig(), ASRProviderConfig{});
    StdoutCapture capture;
    settings->setActiveASRProvider(ActiveASRProvider::local());
    EXPECT_TRUE(capture.finish().contains("asrProviderConfig.unreadable"));
    EXPECT_EQ(open().string("asrProviderConfig.unreadable"), QStringLiteral("hand edited"));
    EXPECT_TRUE(decodeASRProviderConfig(*open().data("asrProviderConfig")).activeProvider.isLocal());
}

TEST_F(SettingsStoreTest, EqualAssignmentsRewriteTheKeyWithoutNotifying)
{
    auto d = open();
    SettingsFeature settings(d);
    QSignalSpy hotkey(&settings, &SettingsFeature::hotkeyKeyCodeChanged);
    QSignalSpy device(&settings, &SettingsFeature::selectedDeviceIDChanged);
    QSignalSpy correction(&settings, &SettingsFeature::correctionEnabledChanged);
    QSignalSpy asr(&settings, &SettingsFeature::asrConfigChanged);

    d.remove("hotkeyKeyCode");
    settings.setHotkeyKeyCode(61);
    EXPECT_EQ(hotkey.count(), 0);
    EXPECT_EQ(d.integer("hotkeyKeyCode"), 61);
    settings.setHotkeyKeyCode(62);
    EXPECT_EQ(hotkey.count(), 1);
    EXPECT_EQ(d.integer("hotkeyKeyCode"), 62);

    settings.setSelectedDeviceID("");
    settings.setCorrectionEnabled(false);
    EXPECT_EQ(device.count(), 0);
    EXPECT_EQ(correction.count(), 0);
    EXPECT_TRUE(d.contains("selectedDeviceID"));
    EXPECT_TRUE(d.contains("correctionEnabled"));
    settings.setCorrectionEnabled(true);
    EXPECT_EQ(correction.count(), 1);

    settings.setASRConfig(ASRProviderConfig{});
    EXPECT_EQ(asr.count(), 0);
    EXPECT_EQ(decodeASRProviderConfig(*d.data("asrProviderConfig")), ASRProviderConfig{});
    ASRProviderConfig local;
    local.activeProvider = ActiveASRProvider::local();
    settings.setASRConfig(local);
    EXPECT_EQ(asr.count(), 1);
    EXPECT_EQ(decodeASRProviderConfig(*d.data("asrProviderConfig")), local);
}

TEST_F(SettingsStoreTest, InPlaceChangesAlwaysSaveAndNotify)
{
    auto d = open();
    SettingsFeature settings(d);
    QSignalSpy asr(&settings, &SettingsFeature::asrConfigChanged);
    QSignalSpy llm(&settings, &SettingsFeature::llmConfigChanged);

    settings.setActiveASRProvider(ActiveASRProvider::none()); // already active
    EXPECT_EQ(asr.count(), 1);
    EXPECT_TRUE(d.contains("asrProviderConfig"));

    settings.mutateLLMConfig([](LLMProviderConfig &) {});
    EXPECT_EQ(llm.count(), 1);
    EXPECT_EQ(decodeLLMProviderConfig(*d.data("llmProviderConfig")), LLMProviderConfig{});
}

TEST_F(SettingsStoreTest, RemovingAProviderInPlaceUpdatesTheStoredJSON)
{
    auto d = open();
    SettingsFeature settings(d);
    const RemoteASRProvider keep("keep", "Keep", RemoteASRProviderType::openai);
    const RemoteASRProvider drop("drop", "Drop", RemoteASRProviderType::openai);
    settings.mutateASRConfig([&](ASRProviderConfig &c) {
        c.remoteProviders = {keep, drop};
        c.activeProvider = ActiveASRProvider::remote("drop");
    });
    drop.storeAPIKey("secret");
    ASSERT_TRUE(drop.isConfigured());

    QSignalSpy asr(&settings, &SettingsFeature::asrConfigChanged);
    settings.mutateASRConfig([](ASRProviderConfig &c) { c.removeRemoteProvider("drop"); });
    EXPECT_EQ(asr.count(), 1);
    const auto stored = nlohmann::json::parse(d.data("asrProviderConfig")->toStdString());
    ASSERT_EQ(stored["remoteProviders"].size(), 1u);
    EXPECT_EQ(stored["remoteProviders"][0]["id"], "keep");
    EXPECT_EQ(stored["activeProvider"], nlohmann::json::parse(R"({"none":{}})"));
    EXPECT_FALSE(drop.isConfigured());
    // API keys never reach the user defaults.
    EXPECT_FALSE(d.data("asrProviderConfig")->contains("secret"));
}
