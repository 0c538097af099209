#pragma once
// What the pane tests share: the shell's settings and models over a temporary folder, a
// fake platform, a private temporary folder for playback files, a keychain in memory, and
// remote speech and correction providers on loopback servers.
#include "configuration/KeychainStore.h"
#include "configuration/SettingsFeature.h"
#include "dictation/LoopbackTranscriptionServer.h"
#include "platform/SecretStore.h"
#include "providers/FakeHttpServer.h"
#include "statusui/ShellFixture.h"
#include "support/FakePlatform.h"

#include <QDir>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace quillmere::test {

// Points the temporary folder ($TMPDIR) somewhere private while it lives.
class PrivateTempFolder {
public:
    PrivateTempFolder() : m_previous(qgetenv("TMPDIR")) { qputenv("TMPDIR", m_dir.path().toLocal8Bit()); }
    ~PrivateTempFolder() { qputenv("TMPDIR", m_previous); }
    QString path() const { return m_dir.path(); }
    // Our playback files there now.
    QStringList playbackFiles() const
    {
        return QDir(m_dir.path()).entryList({QStringLiteral("quillmere_*.wav")}, QDir::Files | QDir::System);
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};

// A transcription endpoint whose answers the test scripts: the text, or a failure status,
// held or at once. Counts requests.
class TranscriptionScript {
public:
    std::function<std::pair<int, std::string>(int request)> answer = [](int) {
        return std::pair<int, std::string>{200, R"({"text":"hello from the loopback"})"};
    };
    std::atomic<int> requests{0};
    std::atomic<size_t> lastFileSize{0};  // the uploaded WAV

    LoopbackTranscriptionServer server{[this](const httplib::Request &request, httplib::Response &response) {
        const int n = ++requests;
        lastFileSize = request.get_file_value("file").content.size();
        const auto [status, body] = answer(n);
        response.status = status;
        response.set_content(body, "application/json");
    }, /*oneRequestPerConnection=*/true};
};

inline std::pair<int, std::string> answerText(const std::string &text)
{
    return {200, R"({"text":")" + text + R"("})"};
}

// An answer the server holds until the test lets it go (at most 20 s, so a failed test
// still ends). Thread-safe: the server waits on its own thread.
class HeldAnswer {
public:
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }
    std::pair<int, std::string> text(const std::string &text) { return held(answerText(text)); }
    // Any answer, once let go.
    std::pair<int, std::string> held(std::pair<int, std::string> answer)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_released; });
        return answer;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
};

// Settings with an OpenAI speech provider on the loopback server and, when asked, an OpenAI
// chat provider on the fake chat server; keys are stored in the keychain backend in use.
inline void useRemoteProviders(SettingsFeature &settings, const QString &speechEndpoint,
                               const QString &chatEndpoint = {})
{
    const QString speechId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const RemoteASRProvider speech(speechId, QStringLiteral("Loopback"), RemoteASRProviderType::openai,
                                   speechEndpoint, QStringLiteral("whisper-1"), QString(), QString(), QString());
    speech.storeAPIKey(QStringLiteral("sk-test"));
    settings.setASRConfig(ASRProviderConfig{ActiveASRProvider::remote(speechId), {}, {speech}});
    if (!chatEndpoint.isEmpty()) {
        const QString chatId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const RemoteLLMProvider chat{chatId, QStringLiteral("Chat"), RemoteLLMProviderType::openai, chatEndpoint,
                                     QStringLiteral("gpt-test")};
        chat.storeAPIKey(QStringLiteral("sk-chat"));
        settings.setLLMConfig(LLMProviderConfig{ActiveLLMProvider::remote(chatId), {chat}});
    }
}

inline ScriptedResponse chatReply(const std::string &text)
{
    return ScriptedResponse::json(200, R"({"choices":[{"message":{"role":"assistant","content":")" + text
                                           + R"("}}]})");
}

struct PanesWorld {
    PrivateTempFolder temp;
    ShellFixture shell;
    SettingsFeature &settings = *shell.settings;
    ModelsFeature &models = *shell.models;
    FakePlatform &fakes = shell.fakes;
    Platform &platform = shell.platform;
    ScopedKeychainBackend keychain{std::make_shared<MemorySecretStore>()};
};

} // namespace quillmere::test
