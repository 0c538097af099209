#pragma once
// Test doubles for the pipeline's seams: capture, paster, services, key source, feedback,
// clipboard and keystroke.
#include "dictation/AudioCapture.h"
#include "dictation/DictationServices.h"
#include "dictation/HotkeyFeedback.h"
#include "platform/KeyEventSource.h"
#include "dictation/PasteBackends.h"
#include "dictation/Pasting.h"
#include "dictation/RecordingCoordinator.h"
#include "providers/ASRService.h"
#include "providers/CorrectionService.h"

#include <QCoro/QCoroTimer>
#include <QMimeData>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace quillmere::test {

class FakeCapture : public AudioCapturing {
public:
    void startRecording() override
    {
        ++starts;
        if (startFailure)
            throw AudioCaptureError(*startFailure);
        recording = true;
    }
    CapturedAudio stopRecording() override
    {
        ++stops;
        if (!recording)
            return {{}, audio.sampleRate};
        recording = false;
        return audio;
    }
    float currentLevel() const override { return level; }

    std::optional<QString> startFailure;
    CapturedAudio audio{std::vector<float>(1600, 0.25f), 16000};
    float level = 0;
    bool recording = false;
    int starts = 0;
    int stops = 0;
};

class FakePaster : public Pasting {
public:
    bool paste(const QString &text) override
    {
        pasted.push_back(text);
        return result;
    }
    std::vector<QString> pasted;
    bool result = true;
};

// Speech and correction behaviour the tests set up; the services suspend once like real ones.
struct ServiceScript {
    bool loading = false;
    bool speechAvailable = true;
    // When set, the speech service is available at the start but not at processing time.
    bool speechGoneAtProcessing = false;
    std::optional<QString> transcriptionFailure;  // apiError text
    QString text = QStringLiteral("hello world");
    std::vector<float> received;
    int speechBuilds = 0;

    bool correctionEnabled = false;
    bool correctionAvailable = false;
    std::optional<QString> correctionFailure;  // apiError text
    QString corrected = QStringLiteral("Hello, world.");
    std::vector<QString> correctionInputs;
};

class FakeASR : public ASRService {
public:
    explicit FakeASR(ServiceScript &script) : m_script(script) {}
    QCoro::Task<QString> transcribe(std::vector<float> samples) override
    {
        ServiceScript &script = m_script;
        script.received = std::move(samples);
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(2));
        co_await pause;
        if (script.transcriptionFailure)
            throw ASRServiceError::apiError(*script.transcriptionFailure);
        co_return script.text;
    }

private:
    ServiceScript &m_script;
};

class FakeCorrection : public CorrectionService {
public:
    explicit FakeCorrection(ServiceScript &script) : m_script(script) {}
    QCoro::Task<QString> correct(QString text) override
    {
        ServiceScript &script = m_script;
        script.correctionInputs.push_back(text);
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(2));
        co_await pause;
        if (script.correctionFailure)
            throw ASRServiceError::apiError(*script.correctionFailure);
        co_return script.corrected;
    }

private:
    ServiceScript &m_script;
};

class FakeServices : public DictationServices {
public:
    explicit FakeServices(ServiceScript &script) : m_script(script) {}
    bool modelsLoading() const override { return m_script.loading; }
    std::unique_ptr<ASRService> makeASRService() const override
    {
        ++m_script.speechBuilds;
        if (!m_script.speechAvailable || (m_script.speechGoneAtProcessing && m_script.speechBuilds > 1))
            throw ASRServiceError::notConfigured();
        return std::make_unique<FakeASR>(m_script);
    }
    bool correctionEnabled() const override { return m_script.correctionEnabled; }
    std::unique_ptr<CorrectionService> makeCorrectionService() const override
    {
        if (!m_script.correctionAvailable)
            return nullptr;
        return std::make_unique<FakeCorrection>(m_script);
    }

private:
    ServiceScript &m_script;
};

class FakeKeySource : public KeyEventSource {
public:
    bool start() override
    {
        ++starts;
        active = available;
        return available;
    }
    bool isActive() const override { return active; }
    void send(qint64 code, quint64 flags, bool released) { emit keyEvent(ModifierKeyEvent{code, flags, released}); }

    bool available = true;
    bool active = false;
    int starts = 0;
};

class FakeFeedback : public HotkeyFeedback {
public:
    void setIconState(int state) override { calls << QStringLiteral("icon%1").arg(state); }
    void showIndicator() override { calls << QStringLiteral("show"); }
    void showProcessing() override { calls << QStringLiteral("processing"); }
    void hideIndicator() override { calls << QStringLiteral("hide"); }
    QStringList calls;
};

class FakeClipboard : public ClipboardBackend {
public:
    std::unique_ptr<QMimeData> save() override
    {
        if (!content)
            return nullptr;
        auto copy = std::make_unique<QMimeData>();
        for (const QString &format : content->formats())
            copy->setData(format, content->data(format));
        return copy;
    }
    void setText(const QString &text) override
    {
        content = std::make_unique<QMimeData>();
        content->setText(text);
        ours = true;
    }
    void restore(std::unique_ptr<QMimeData> saved) override
    {
        ++restores;
        content = std::move(saved);
        ours = true;
    }
    bool ownsContent() const override { return ours; }

    // Another application takes the clipboard.
    void copyElsewhere(const QString &text)
    {
        content = std::make_unique<QMimeData>();
        content->setText(text);
        ours = false;
    }
    QString text() const { return content ? content->text() : QString(); }
    void fetch() { emit contentFetched(); }

    std::unique_ptr<QMimeData> content;
    bool ours = false;
    int restores = 0;
};

class FakeKeystroke : public KeystrokeBackend {
public:
    explicit FakeKeystroke(FakeClipboard *clipboard = nullptr) : m_clipboard(clipboard) {}
    bool postPaste() override
    {
        ++posts;
        if (m_clipboard)
            textAtPost.push_back(m_clipboard->text());
        return result;
    }
    bool result = true;
    int posts = 0;
    std::vector<QString> textAtPost;

private:
    FakeClipboard *m_clipboard;
};

// A coordinator over a fake capture, a fake paster and services that follow m_script;
// test fixtures derive from it.
class ScriptedCoordinator {
protected:
    ScriptedCoordinator()
    {
        auto capture = std::make_unique<FakeCapture>();
        auto paster = std::make_unique<FakePaster>();
        m_capture = capture.get();
        m_paster = paster.get();
        m_coordinator = std::make_unique<RecordingCoordinator>(m_state, std::move(capture), std::move(paster),
                                                               std::make_unique<FakeServices>(m_script));
    }

    RecordingState m_state;
    ServiceScript m_script;
    FakeCapture *m_capture = nullptr;
    FakePaster *m_paster = nullptr;
    std::unique_ptr<RecordingCoordinator> m_coordinator;
};

} // namespace quillmere::test
