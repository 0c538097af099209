#pragma once
// Shared pieces of the model tests: temporary base folders, task helpers, test loaders
// and downloaders, fake engines.
#include "models/LocalWhisperModel.h"
#include "models/ModelRepository.h"
#include "platform/UserDefaults.h"
#include "support/Gate.h"
#include "support/ModelStubs.h"
#include "support/async.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QCoro/QCoroSignal>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quillmere::test {

// What a task threw; false when it succeeded.
struct Caught {
    std::exception_ptr error;
    explicit operator bool() const { return bool(error); }
    operator std::exception_ptr() const { return error; }
};

// Runs a task and hands back what it threw.
template <typename T>
QCoro::Task<Caught> catching(QCoro::Task<T> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        co_return Caught{std::current_exception()};
    }
    co_return Caught{};
}

template <typename T>
std::exception_ptr runCatching(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    return runTask(catching(std::move(task)), limit).error;
}

// The message of what the exception pointer holds ("" for none).
inline QString messageOf(const std::exception_ptr &error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorMessage(e);
    }
}

template <typename E>
const E *errorAs(const std::exception_ptr &error, std::optional<E> &holder)
{
    if (!error)
        return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const E &e) {
        holder.emplace(e);
        return &*holder;
    } catch (...) {
        return nullptr;
    }
}

// A temporary models base folder and a user-defaults file beside it.
struct TempBase {
    QTemporaryDir dir;
    QString base = dir.filePath(QStringLiteral("Quillmere"));
    UserDefaults defaults = UserDefaults::atFile(dir.filePath(QStringLiteral("defaults.ini")));

    TempBase() { QDir().mkpath(base); }

    // A stored value as a fresh reader of the file sees it.
    std::optional<QString> storedOnDisk(const QString &key)
    {
        defaults.sync();
        return UserDefaults::atFile(defaults.fileName()).string(key);
    }
};

inline void makeFolder(const QString &path)
{
    ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString();
}

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

inline WhisperModelSpec whisperSpec(const QString &id, const QString &variant, quint64 size = 1000000)
{
    return WhisperModelSpec{{id, QStringLiteral("Model ") + id, QStringLiteral("About ") + id, size}, variant};
}

// What a test loader hands out.
struct TestInstance {
    QString id;
};

// A loader whose outcome per model id the test decides; a gated id waits for its gate.
template <typename Spec>
class TestLoader : public ModelLoader<Spec, TestInstance> {
public:
    std::map<QString, QString> failures;             // id -> engine error message
    std::map<QString, std::shared_ptr<Gate>> gates;  // id -> gate awaited before the answer
    std::shared_ptr<Gate> unloadGate;                 // when set, unload waits for it
    int loads = 0;
    int unloads = 0;
    QStringList folders;

    QCoro::Task<std::shared_ptr<TestInstance>> load(Spec spec, QString folder) override
    {
        ++loads;
        folders.append(folder);
        if (auto it = gates.find(spec.id); it != gates.end()) {
            auto gate = it->second;
            co_await gate->wait();
        }
        if (auto it = failures.find(spec.id); it != failures.end())
            throw engine::Error(it->second.toStdString());
        co_return std::make_shared<TestInstance>(TestInstance{spec.id});
    }

    QCoro::Task<> unload(std::shared_ptr<TestInstance>) override
    {
        ++unloads;
        if (auto gate = unloadGate)
            co_await gate->wait();
    }
};

// Real model folders (the speech layout) with a scripted download.
class ScriptedWhisperDownloader : public ModelDownloader<WhisperModelSpec> {
public:
    WhisperModelDownloader disk;
    std::shared_ptr<Gate> gate;             // when set, the download waits for it
    std::optional<QString> failWith;         // engine error message
    bool reportAfterwards = false;           // one more progress report, from another thread, just before returning
    std::function<void(DownloadProgressCallback &)> duringDownload;

    QCoro::Task<QString> download(WhisperModelSpec spec, QString baseDirectory, DownloadProgressCallback progress) override
    {
        if (duringDownload)
            duringDownload(progress);
        if (gate)
            co_await gate->wait();
        if (reportAfterwards) {
            std::thread([&progress] { progress(999, 1000, 0.999); }).join();
        }
        if (failWith)
            throw engine::Error(failWith->toStdString());
        placeWhisperStub(baseDirectory, spec.variant);
        co_return disk.localPath(spec, baseDirectory);
    }
    bool isDownloaded(const WhisperModelSpec &spec, const QString &base) const override { return disk.isDownloaded(spec, base); }
    QString localPath(const WhisperModelSpec &spec, const QString &base) const override { return disk.localPath(spec, base); }
    void remove(const WhisperModelSpec &spec, const QString &base) override { disk.remove(spec, base); }
};

// A speech engine that returns given segments or throws.
class FakeWhisperEngine : public engine::whisper::Engine {
public:
    std::vector<engine::whisper::Segment> segments;
    std::optional<std::string> error;
    std::function<void()> onTranscribe;

    std::vector<engine::whisper::Segment> transcribe(const float *, std::size_t) override
    {
        if (onTranscribe)
            onTranscribe();
        if (error)
            throw engine::Error(*error);
        return segments;
    }
    bool isMultilingual() const override { return true; }
    engine::whisper::EngineStats lastStats() const override { return {}; }
};

} // namespace quillmere::test
