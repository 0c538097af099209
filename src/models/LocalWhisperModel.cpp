/*
 * Maps a speech variant to one fixed file in one fixed folder, fetches that file when it is
 * missing, opens it in a worker thread and joins the recognised segments into a text. The same
 * file name is looked for in the hub's listing and on disk, so what the downloader fetches is what
 * the loader opens. The loaded model keeps the path, the stamp and the engine factory in a
 * WatchedModel, and each transcription goes through it.
 */
#include "models/LocalWhisperModel.h"

#include "platform/Worker.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>


namespace quillmere {

QString whisperModelFileName(const QString &variant)
{
    return QStringLiteral("ggml-%1.bin").arg(variant);
}

QString WhisperModelDownloader::localPath(const WhisperModelSpec &spec, const QString &baseDirectory) const
{
    return QDir(baseDirectory).filePath(QStringLiteral("models/") + QLatin1String(kWhisperModelRepository) + QLatin1Char('/')
                                        + QLatin1String(kWhisperVariantFolderPrefix) + spec.variant);
}

std::optional<QString> WhisperModelDownloader::modelFile(const WhisperModelSpec &spec, const QString &baseDirectory) const
{
    // A path is returned whether or not the file exists, never an empty optional;
    // WhisperModelLoader::load dereferences the result without a test and depends on this.
    return QDir(localPath(spec, baseDirectory)).filePath(whisperModelFileName(spec.variant));
}

QCoro::Task<QString> WhisperModelDownloader::download(WhisperModelSpec spec, QString baseDirectory,
                                                      DownloadProgressCallback progress)
{
    const QString repo = QLatin1String(kWhisperModelRepository);
    const QString fileName = whisperModelFileName(spec.variant);
    // Awaited tasks are named: GCC 12 mishandles temporaries inside co_await expressions.
    auto listing = hub().listFiles(repo);
    const QList<HubFile> files = co_await listing;
    // The whole name must match, case included, so a file of another variant is never taken as a
    // substitute.
    const auto it = std::find_if(files.begin(), files.end(), [&](const HubFile &f) { return f.path == fileName; });
    if (it == files.end())
        throw HubError::fileNotInRepository(repo, fileName);
    auto fetch = fetchInto(repo, *it, localPath(spec, baseDirectory), std::move(progress));
    const QString folder = co_await fetch;
    co_return folder;
}

WhisperModelLoader::WhisperModelLoader(QString baseDirectory, std::shared_ptr<WhisperModelDownloader> downloader,
                                       WhisperEngineFactory engineFactory)
    : m_baseDirectory(std::move(baseDirectory))
    , m_downloader(downloader ? std::move(downloader) : std::make_shared<WhisperModelDownloader>())
    , m_engineFactory(engineFactory ? std::move(engineFactory) : WhisperEngineFactory([](const std::string &path) {
        // Speech of an unsure language is taken to be in the desktop's.
        engine::whisper::EngineOptions options;
        // The locale is read each time the factory runs, not once when the loader is built, so an
        // engine created later follows the locale of that moment.
        options.desktopLanguage = engine::whisper::languageOfLocale(QLocale::system().name().toStdString());
        return engine::whisper::Engine::load(path, options);
    }))
{
}

QCoro::Task<std::shared_ptr<LoadedWhisperModel>> WhisperModelLoader::load(WhisperModelSpec spec, QString)
{
    // The variant is always taken from under the loader's own base folder.
    const QString modelFile = *m_downloader->modelFile(spec, m_baseDirectory);
    if (!QFileInfo(modelFile).isFile()) {
        // The empty callback means that nobody follows the progress of a fetch started by a load.
        // The path worked out above stays right, since the download fills the same localPath
        // folder. If the fetch fails, its exception leaves load before a stamp is taken or an
        // engine is created.
        auto fetch = m_downloader->download(spec, m_baseDirectory, DownloadProgressCallback());
        co_await fetch;
    }

    // Copied out of the member because both the worker and the origin of the loaded model take the
    // factory.
    auto factory = m_engineFactory;
    // The stamp is taken before the engine maps the file: a change while it loads shows later.
    const ModelFileStamp stamp = ModelFileStamp::of(modelFile);
    auto work = [factory, path = modelFile.toStdString()]() { return factory(path); };
    auto creation = runInWorker(std::move(work));
    std::unique_ptr<engine::whisper::Engine> created = co_await creation;
    // A null engine is turned into an error here, so LoadedWhisperModel is not built around
    // nothing.
    if (!created)
        throw engine::Error("The speech engine could not be created for " + modelFile.toStdString());
    co_return std::make_shared<LoadedWhisperModel>(std::move(created), spec.variant,
                                                   ModelFileOrigin<engine::whisper::Engine>{modelFile, stamp, factory});
}

QCoro::Task<> WhisperModelLoader::unload(std::shared_ptr<LoadedWhisperModel>)
{
    // The engine goes with the last holder of the instance.
    co_return;
}

LoadedWhisperModel::LoadedWhisperModel(std::unique_ptr<engine::whisper::Engine> engine, QString variant,
                                       ModelFileOrigin<engine::whisper::Engine> origin)
    : m_model(std::make_shared<WatchedModel<engine::whisper::Engine>>(std::move(engine), std::move(origin)))
    , m_variant(std::move(variant))
{
}

LoadedWhisperModel::~LoadedWhisperModel() = default;

QCoro::Task<QString> LoadedWhisperModel::transcribe(std::vector<float> samples)
{
    // The worker holds this shared copy, so a transcription can finish after the
    // LoadedWhisperModel itself is gone.
    std::shared_ptr<WatchedModel<engine::whisper::Engine>> model = m_model;
    // The samples are moved into the closure, which spares a copy of a long recording and keeps
    // them alive for the worker; the parameter must not be read after this.
    auto work = [model, samples = std::move(samples)]() {
        return model->use([&](engine::whisper::Engine &engine) { return engine.transcribe(samples.data(), samples.size()); });
    };
    auto recognition = runInWorker(std::move(work));
    std::vector<engine::whisper::Segment> segments = co_await recognition;
    QStringList texts;
    texts.reserve(qsizetype(segments.size()));
    for (const auto &segment : segments)
        texts.append(QString::fromStdString(segment.text));
    // Trimming touches only the two ends, so spaces that a segment brings along stay inside the
    // text. No segments give an empty string, not an error.
    co_return texts.join(QLatin1Char(' ')).trimmed();
}

} // namespace quillmere
