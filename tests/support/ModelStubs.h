#pragma once
// Model files that count as downloaded without being models: bytes of a model header's
// length where a download puts a model's file, for tests whose loaders never read them.
#include "models/LLMModel.h"
#include "models/LocalWhisperModel.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace quillmere::test {

// Writes size bytes at path, its folders made.
inline void writeModelStub(const QString &path, quint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray(qsizetype(size), 'm'));
}

// The speech model's file of the variant in its folder under the models base folder.
inline void placeWhisperStub(const QString &modelsBase, const QString &variant)
{
    writeModelStub(QDir(modelsBase).filePath(QStringLiteral("models/") + QLatin1String(kWhisperModelRepository)
                                             + QLatin1Char('/') + QLatin1String(kWhisperVariantFolderPrefix) + variant
                                             + QLatin1Char('/') + whisperModelFileName(variant)),
                   WhisperModelDownloader::kMinimumFileSize);
}

// A correction model's one .gguf file in its folder (base/models/OWNER/NAME).
inline void placeGGUFStub(const QString &folder)
{
    writeModelStub(QDir(folder).filePath(QStringLiteral("model-q4_k_m.gguf")), LLMModelDownloader::kMinimumFileSize);
}

} // namespace quillmere::test
