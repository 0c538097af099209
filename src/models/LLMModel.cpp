/*
 * Picks one .gguf file of a repository, fetches it, opens it in a worker thread and has it correct
 * text. Download and load both choose through chooseGGUFFile, first over the hub's listing and
 * later over the folder's files, so the loader needs no record of what was fetched. The loader
 * passes the path, the stamp and its factory on to the loaded model, whose WatchedModel every
 * correction goes through. Both coroutines that start a worker copy the member they need into a
 * local first, so the work does not depend on the loader or the loaded model staying alive.
 */
#include "models/LLMModel.h"

#include "models/ModelFileError.h"
#include "platform/Worker.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace quillmere {

std::optional<HubFile> chooseGGUFFile(const QList<HubFile> &files)
{
    QList<HubFile> candidates;
    for (const HubFile &f : files) {
        if (f.path.endsWith(QLatin1String(".gguf"), Qt::CaseInsensitive))
            candidates.append(f);
    }
    if (candidates.isEmpty())
        return std::nullopt;
    // The iterator from min_element is dereferenced at once, so the list must not be empty; both
    // calls below are made only after an isEmpty test.
    const auto smallest = [](const QList<HubFile> &list) {
        return *std::min_element(list.begin(), list.end(), [](const HubFile &a, const HubFile &b) {
            return a.size != b.size ? a.size < b.size : a.path < b.path;
        });
    };
    // The order of the tags outranks size: with a-Q8_0.gguf at 3 GB and a-Q4_K_M.gguf at 4 GB the
    // larger file wins, because the first pass already returns.
    for (const char *tag : {"Q4_K_M", "Q8_0"}) {
        QList<HubFile> tagged;
        for (const HubFile &f : candidates) {
            if (f.path.contains(QLatin1String(tag), Qt::CaseInsensitive))
                tagged.append(f);
        }
        if (!tagged.isEmpty())
            return smallest(tagged);
    }
    return smallest(candidates);
}

QString LLMModelDownloader::localPath(const LLMModelSpec &spec, const QString &baseDirectory) const
{
    return QDir(baseDirectory).filePath(QStringLiteral("models/") + spec.huggingFaceRepo);
}

std::optional<QString> chooseGGUFFileIn(const QString &folder)
{
    QList<HubFile> files;
    // QDir matches name filters without regard to case unless told otherwise, which agrees with
    // the suffix test in chooseGGUFFile. A missing folder gives an empty list and so no choice.
    const QFileInfoList entries = QDir(folder).entryInfoList({QString::fromLatin1("*.gguf")}, QDir::Files, QDir::Name);
    for (const QFileInfo &info : entries)
        files.append(HubFile{info.fileName(), quint64(info.size())});
    const std::optional<HubFile> chosen = chooseGGUFFile(files);
    if (!chosen)
        return std::nullopt;
    // The entries were built from bare file names, so the folder has to be put back in front.
    return QDir(folder).filePath(chosen->path);
}

std::optional<QString> LLMModelDownloader::modelFile(const LLMModelSpec &spec, const QString &baseDirectory) const
{
    return chooseGGUFFileIn(localPath(spec, baseDirectory));
}

QCoro::Task<QString> LLMModelDownloader::download(LLMModelSpec spec, QString baseDirectory,
                                                  DownloadProgressCallback progress)
{
    // Awaited tasks are named: GCC 12 mishandles temporaries inside co_await expressions.
    auto listing = hub().listFiles(spec.huggingFaceRepo);
    const QList<HubFile> files = co_await listing;
    const std::optional<HubFile> chosen = chooseGGUFFile(files);
    if (!chosen)
        throw HubError::fileNotInRepository(spec.huggingFaceRepo, QString::fromLatin1("*.gguf"));
    // If the chosen file is listed at fewer than 24 bytes, fetchInto throws tooSmall; no other
    // candidate is tried.
    auto fetch = fetchInto(spec.huggingFaceRepo, *chosen, localPath(spec, baseDirectory), std::move(progress));
    const QString folder = co_await fetch;
    co_return folder;
}

LLMModelLoader::LLMModelLoader(ChatModelFactory factory)
    : m_factory(factory ? std::move(factory) : ChatModelFactory([](const std::string &path) {
        return engine::llm::ChatModel::load(path);
    }))
{
}

QCoro::Task<std::shared_ptr<LoadedLLMModel>> LLMModelLoader::load(LLMModelSpec, QString folder)
{
    // Same choice as the downloader, over the .gguf files in the folder itself.
    const std::optional<QString> chosen = chooseGGUFFileIn(folder);
    if (!chosen)
        throw ModelFileError::noModelFile(folder);

    // The factory is needed twice: by the worker now, and after the await in the origin, so that
    // the model can be opened again the same way.
    auto factory = m_factory;
    const QString file = *chosen;
    const std::string path = file.toStdString();
    // The stamp is taken before the model maps the file: a change while it loads shows later.
    const ModelFileStamp stamp = ModelFileStamp::of(file);
    auto work = [factory, path]() { return factory(path); };
    auto creation = runInWorker(std::move(work));
    std::unique_ptr<engine::llm::ChatModel> model = co_await creation;
    // A factory may also report failure by returning null instead of throwing; stopping here keeps
    // a null model out of LoadedLLMModel.
    if (!model)
        throw engine::Error("The chat model could not be created for " + path);
    co_return std::make_shared<LoadedLLMModel>(std::move(model), ModelFileOrigin<engine::llm::ChatModel>{file, stamp, factory});
}

QCoro::Task<> LLMModelLoader::unload(std::shared_ptr<LoadedLLMModel>)
{
    // Only this reference is dropped; the model stays in memory while another holder or a running
    // correction still has it.
    co_return;
}

int correctionReplyTokens(int textTokens)
{
    // Multiplying before dividing keeps the half of odd counts: 5 tokens give 15 / 2 = 7, plus 64
    // makes 71. A negative count is taken as 0 and gives 64.
    return std::max(0, textTokens) * 3 / 2 + 64;
}

QString LocalCorrectionError::message() const
{
    return QStringLiteral("The correction model did not finish within its limit of %1 tokens").arg(m_limit);
}

// Log lines say it in words too: the case's name alone reads as a fault of the program.
QString LocalCorrectionError::caseDescription() const
{
    return message();
}

LoadedLLMModel::LoadedLLMModel(std::unique_ptr<engine::llm::ChatModel> model,
                               ModelFileOrigin<engine::llm::ChatModel> origin)
    : m_model(std::make_shared<WatchedModel<engine::llm::ChatModel>>(std::move(model), std::move(origin)))
{
}

LoadedLLMModel::~LoadedLLMModel() = default;

QString LoadedLLMModel::correctionPrompt(const QString &text)
{
    return QStringLiteral("Fix any grammar, spelling, and punctuation errors in the following text. "
                          "Return only the corrected text without explanations.\n\nText: ")
        + text + QStringLiteral("\n\nCorrected:");
}

engine::llm::GenerationSettings LoadedLLMModel::generationSettings(int maxTokens)
{
    engine::llm::GenerationSettings settings;
    settings.temperature = 0.1f;
    settings.topP = 1.0f;
    settings.prefillStep = 512;
    settings.maxTokens = maxTokens;
    return settings;
}

int LoadedLLMModel::replyTokenLimit(int textTokens)
{
    // The floor decides for texts below 128 tokens: 100 would give 214 and is raised to 256, 128
    // gives exactly 256, and 200 gives 364.
    return std::max(kMinCorrectionTokens, correctionReplyTokens(textTokens));
}

QCoro::Task<QString> LoadedLLMModel::correct(QString text)
{
    // This shared copy keeps the watched model alive until the worker is done, even if the
    // LoadedLLMModel is destroyed meanwhile.
    std::shared_ptr<WatchedModel<engine::llm::ChatModel>> model = m_model;
    const std::string prompt = correctionPrompt(text).toStdString();
    // The same prompt around an empty text, used below to measure what the instruction alone costs
    // in tokens.
    const std::string bare = correctionPrompt(QString()).toStdString();
    const int textBytes = int(text.toUtf8().size());
    auto work = [model, prompt, bare, textBytes]() {
        return model->use([&](engine::llm::ChatModel &chat) {
            // The text's tokens: its prompt's less the instruction's. A model that does not
            // show its tokens gets an estimate by length.
            const size_t promptTokens = chat.promptTokens(prompt).size();
            // A prompt of 240 tokens with a bare one of 40 leaves 200 for the text. Without
            // tokens, a text of 300 bytes counts as 150, for a limit of 289. Should the difference
            // come out negative, correctionReplyTokens takes it as 0.
            const int textTokens =
                promptTokens == 0 ? textBytes / 2 : int(promptTokens) - int(chat.promptTokens(bare).size());
            const int limit = replyTokenLimit(textTokens);
            auto result = chat.reply(prompt, generationSettings(limit), [limit](int generated) { return generated >= limit; });
            // The limit is known only inside the worker, so it travels back with the result for
            // the error to name.
            return std::pair(std::move(result), limit);
        });
    };
    auto generation = runInWorker(std::move(work));
    const std::pair<engine::llm::GenerationResult, int> outcome = co_await generation;
    const engine::llm::GenerationResult &result = outcome.first;
    // A reply cut off by the cap is an incomplete correction, not a shorter one.
    if (!result.endedByModel)
        throw LocalCorrectionError(outcome.second);
    QString answer = QString::fromStdString(result.text);
    answer.remove(QStringLiteral("Corrected:"), Qt::CaseSensitive);
    answer = answer.trimmed();
    // Trimming comes first, so a reply of nothing but white space also counts as empty.
    co_return answer.isEmpty() ? text : answer;
}

} // namespace quillmere
