#pragma once
// Speech for the virtual microphone: espeak-ng speaks a text, sox turns it into 16 kHz mono
// 16-bit samples (the microphone FIFO's format). Empty when either tool is missing or fails.
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <cstring>
#include <vector>

namespace quillmere::test {

inline bool haveSpeechTools()
{
    return !QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty()
           && !QStandardPaths::findExecutable(QStringLiteral("sox")).isEmpty();
}

inline bool runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

inline std::vector<qint16> spokenSamples(const QString &text)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav")), raw = dir.filePath(QStringLiteral("speech.raw"));
    if (!runTool(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), wav, text})
        || !runTool(QStringLiteral("sox"), {wav, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                                            QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"),
                                            QStringLiteral("-e"), QStringLiteral("signed-integer"),
                                            QStringLiteral("-t"), QStringLiteral("raw"), raw}))
        return {};
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<qint16> samples(size_t(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

// The samples as the bytes the microphone FIFO takes (16-bit little-endian).
inline QByteArray sampleBytes(const std::vector<qint16> &samples)
{
    return QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * 2));
}

// Silence around the speech, so that the capture is running when the words come.
inline std::vector<qint16> padded(std::vector<qint16> speech, double before, double after)
{
    std::vector<qint16> out(size_t(before * 16000), 0);
    out.insert(out.end(), speech.begin(), speech.end());
    out.insert(out.end(), size_t(after * 16000), 0);
    return out;
}

} // namespace quillmere::test
