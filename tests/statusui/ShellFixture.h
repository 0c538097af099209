#pragma once
// The settings store and the models feature over a temporary folder: a real INI file for
// the user defaults and a small registry document, for the shell's controller tests.
#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "platform/UserDefaults.h"
#include "support/FakePlatform.h"
#include "support/ModelStubs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace quillmere::test {

inline QByteArray smallRegistry()
{
    return R"({
  "transcription": [
    {"id": "whisper-tiny", "name": "Whisper Tiny", "variant": "tiny", "size_mb": 78, "description": "Small."},
    {"id": "whisper-base", "name": "Whisper Base", "variant": "base", "size_mb": 148, "description": "Less small."}
  ],
  "correction": [
    {"id": "smollm2-135m", "name": "SmolLM2 135M", "repo": "HuggingFaceTB/SmolLM2-135M-Instruct-GGUF",
     "size_mb": 145, "description": "Tiny."}
  ]
})";
}

struct ShellFixture {
    QTemporaryDir dir;
    UserDefaults defaults = UserDefaults::atFile(dir.filePath(QStringLiteral("defaults.ini")));
    std::unique_ptr<SettingsFeature> settings;
    std::unique_ptr<ModelsFeature> models;
    FakePlatform fakes;
    Platform platform = fakes.bundle();

    ShellFixture() { build(); }

    QString modelsBase() const { return dir.filePath(QStringLiteral("Quillmere")); }

    // Makes a speech model's folder as its downloader leaves it, with a file of a header's length.
    void markWhisperDownloaded(const QString &variant) const { placeWhisperStub(modelsBase(), variant); }

    // (Re)builds both objects over the same files, as a new launch would.
    void build()
    {
        models.reset();
        settings = std::make_unique<SettingsFeature>(defaults);
        models = std::make_unique<ModelsFeature>(modelsBase(), defaults, smallRegistry());
    }
};

// Puts bytes in place of the user-defaults file, as a damaged disk or a stray edit would, and
// starts again over it.
inline void replaceDefaultsFile(ShellFixture &f, const QByteArray &bytes)
{
    f.models.reset();
    f.settings.reset();
    const QString path = f.dir.filePath(QStringLiteral("defaults.ini"));
    f.defaults.sync(); // nothing left to write over the bytes
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    f.defaults = UserDefaults::atFile(path);
    f.build();
}

// The real keyring of the test session, or none.
inline bool keyringAvailable()
{
    return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

} // namespace quillmere::test
