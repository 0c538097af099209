// The on-device road in a real session: the built application with the Whisper base model of
// the test models. A 40 s dictation of four paragraphs that repeat one sentence, after and
// between faint room noise, goes to the virtual microphone while Right Alt is held; every
// paragraph must be pasted into the focused window.
#include "AppSession.h"
#include "configuration/SettingsFeature.h"
#include "dictation/MicFeeder.h"
#include "engine/whisper/RepeatedParagraphs.h"
#include "models/LocalWhisperModel.h"
#include "models/ModelsFeature.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/NeedsSetup.h"

using namespace quillmere;
using namespace quillmere::test;
using namespace std::chrono_literals;
using whisper::Dictation;

namespace {

constexpr int kRightAltKeycode = 108;
constexpr size_t kParagraphs = 4;
const QString kVariant = QStringLiteral("base");
const QString kCompletePrefix = QStringLiteral("[Recording] Complete: raw=\"");

// The converted Whisper base file of the test models (scripts/setup makes it); empty if absent.
QString baseModelFile()
{
    const QString root = qEnvironmentVariable("QUILLMERE_TEST_MODELS");
    const QString file = root + QStringLiteral("/whisper-base-ggml/ggml-base.bin");
    return !root.isEmpty() && QFile::exists(file) ? file : QString();
}

std::vector<qint16> toPcm16(const std::vector<float> &samples)
{
    std::vector<qint16> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        out[i] = qint16(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
    return out;
}

} // namespace

TEST(LongDictationEndToEnd, ParagraphsRepeatingOneSentenceAfterNoiseAreAllPasted)
{
    const QString display = qEnvironmentVariable("QUILLMERE_TEST_DISPLAY");
    if (display.isEmpty() || !micFifo() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs the X server, tray, keyring and virtual microphone that scripts/test starts";
    const QString model = baseModelFile();
    if (model.isEmpty())
        QUILLMERE_NEEDS_SETUP("no Whisper base model under QUILLMERE_TEST_MODELS (scripts/setup converts it)");
    ASSERT_TRUE(haveTool("espeak-ng") && haveTool("sox"));

    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString home = work.filePath(QStringLiteral("home"));
    const Dictation dictation = whisper::repeatedParagraphs(kParagraphs, [&](const std::string &text) {
        const std::vector<qint16> pcm = speechSamples(QString::fromStdString(text), work.path());
        std::vector<float> samples(pcm.size());
        for (size_t i = 0; i < pcm.size(); ++i)
            samples[i] = float(pcm[i]) / 32768.0f;
        return samples;
    });
    ASSERT_GT(dictation.audio.size(), size_t(16000 * 38)) << "espeak-ng could not speak the paragraphs";

    // The on-device provider with Whisper base in place (no download), hotkey 61, no correction.
    const QString base = home + QStringLiteral("/.local/share/Quillmere");
    const QString folder = base + QStringLiteral("/models/") + QLatin1String(kWhisperModelRepository) + QLatin1Char('/')
                           + QLatin1String(kWhisperVariantFolderPrefix) + kVariant;
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::link(model, QDir(folder).filePath(whisperModelFileName(kVariant))));
    QDir().mkpath(home + QStringLiteral("/.config/Quillmere"));
    {
        UserDefaults defaults = UserDefaults::atFile(home + QStringLiteral("/.config/Quillmere/Quillmere.conf"));
        SettingsFeature settings(defaults);
        settings.setActiveASRProvider(ActiveASRProvider::local());
        settings.setHotkeyKeyCode(61);
        settings.setCorrectionEnabled(false);
        defaults.setString(ModelsFeature::kActiveTranscriptionModelKey, QStringLiteral("whisper-") + kVariant);
        defaults.sync();
    }
    const QProcessEnvironment env = freshHome(home, display);

    Child target(QStringLiteral("target"));
    Child app(QStringLiteral("quillmere"));
    // The hotkey is registered once the model has loaded.
    ASSERT_NO_FATAL_FAILURE(startTargetAndApp(target, QStringLiteral("old clipboard"), app, env, 120s));
    auto appLog = [&] { return app.log(); };

    Display *x = XOpenDisplay(display.toUtf8().constData());
    ASSERT_NE(x, nullptr);
    XTestFakeKeyEvent(x, kRightAltKeycode, True, CurrentTime);
    XFlush(x);
    {
        MicFeeder feeder(toPcm16(dictation.audio));
        feeder.wait();
        ASSERT_FALSE(feeder.failed()) << "the virtual microphone's FIFO";
    }
    // The fed tail still passes the sound server's buffers on its way to the capture, and
    // nothing marks its arrival: a short margin before the key goes up, as a speaker leaves.
    pause(200ms);
    XTestFakeKeyEvent(x, kRightAltKeycode, False, CurrentTime);
    XFlush(x);
    const auto released = std::chrono::steady_clock::now();

    ASSERT_TRUE(app.waitForLine(kCompletePrefix, 180s)) << appLog();
    ASSERT_TRUE(waitUntil([&] { return target.lineStartingWith(QStringLiteral("TEXT:")).has_value(); }, 30s))
        << "target saw: " << target.lines().join('\n').toStdString() << "\napp log:\n" << appLog();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
    QString pasted;
    for (const QString &line : target.lines())
        if (line.startsWith(QStringLiteral("TEXT:")))
            pasted = line.mid(5);
    const std::string text = pasted.toStdString();
    std::printf("  %.1f s of speech, pasted within %.1f s of the release: \"%s\"\n",
                double(dictation.audio.size()) / 16000.0, seconds, text.c_str());

    const std::vector<std::string> ref = whisper::spokenWords(dictation.text);
    std::string missing;
    EXPECT_TRUE(whisper::holdsEveryParagraph(whisper::spokenWords(text), kParagraphs, &missing))
        << "paragraph " << missing << " is missing from the pasted text";
    EXPECT_LE(whisper::wordErrorRate(ref, text), 0.15);
    const QString complete = *app.lineStartingWith(kCompletePrefix);
    // The log quotes a long transcript in part, with its length.
    EXPECT_TRUE(complete.startsWith(kCompletePrefix + loggedText(pasted) + QLatin1Char('"'))) << complete.toStdString();
    EXPECT_TRUE(app.running()) << "the application keeps running";

    XCloseDisplay(x);
    app.stop();
    target.stop();
}
