#pragma once
// Test doubles for the pipeline's seams: capture, paster, services, key source, feedback,
// clipboard and keystroke.
#include "dictation/AudioCapture.h"
#include "dictation/DictationServices.h"
#include "dictation/HotkeyFeedback.h"
#include "platform/KeyEventSource.h"
#include "support/FakeCapture.h"
#include "support/Gate.h"
#include "dictation/Pasting.h"
#include "dictation/RecordingCoordinator.h"
#include "providers/ASRService.h"
#include "providers/CorrectionService.h"

#include <QCoro/QCoroTimer>
#include <QMimeData>
#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>
#include <optional>
#include <vector>

namespace quillmere::test {

class FakePaster : public Pasting {
public:
    QCoro::Task<bool> paste(const QString &text) override
    {
        pasted.push_back(text);
        if (throws)
            throw std::runtime_error("paste blew up");
        co_return result;
    }
    QString failureMessage() const override { return failure; }
    bool keepOnClipboard(const QString &text) override
    {
        kept.push_back(text);
        return keeps;
    }
    std::vector<QString> pasted;
    std::vector<QString> kept;  // left on the clipboard at quit
    bool keeps = true;
    bool result = true;
    bool throws = false;
    QString failure;
};

// Speech and correction behaviour the tests set up; the services suspend once like real ones.
struct ServiceScript {
    bool loading = false;
    bool speechAvailable = true;
    // When set, the speech service is available at the start but not at processing time.
    bool speechGoneAtProcessing = false;
    std::optional<QString> speechLoadFailure;  // the on-device model's load failed so
    std::optional<QString> transcriptionFailure;  // apiError text
    std::shared_ptr<Gate> transcriptionGate;      // when set, a transcription waits for it
    int transcriptionsEnded = 0;
    QString text = QStringLiteral("hello world");
    std::vector<float> received;
    int speechBuilds = 0;

    bool correctionEnabled = false;
    bool correctionAvailable = false;
    std::optional<QString> correctionFailure;  // apiError text
    std::optional<QString> correctionLoadFailure;  // without a service: its model's load failed so
    QString corrected = QStringLiteral("Hello, world.");
    std::vector<QString> correctionInputs;
    // When set, builds the correction service in place of the scripted one.
    std::function<std::unique_ptr<CorrectionService>()> makeCorrection;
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
        if (auto gate = script.transcriptionGate)
            co_await gate->wait();
        ++script.transcriptionsEnded;
        if (script.transcriptionFailure)
            throw ASRServiceError::apiError(*script.transcriptionFailure);
        // A copy: QCoro's co_return moves from an lvalue, which would empty the script.
        co_return QString(script.text);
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
        co_return QString(script.corrected);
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
        if (m_script.speechLoadFailure)
            throw ASRServiceError::modelLoadFailed(*m_script.speechLoadFailure);
        if (!m_script.speechAvailable || (m_script.speechGoneAtProcessing && m_script.speechBuilds > 1))
            throw ASRServiceError::notConfigured();
        return std::make_unique<FakeASR>(m_script);
    }
    bool correctionEnabled() const override { return m_script.correctionEnabled; }
    std::unique_ptr<CorrectionService> makeCorrectionService() const override
    {
        if (!m_script.correctionAvailable)
            return nullptr;
        if (m_script.makeCorrection)
            return m_script.makeCorrection();
        return std::make_unique<FakeCorrection>(m_script);
    }
    std::optional<QString> correctionModelLoadFailure() const override
    {
        return m_script.correctionAvailable ? std::nullopt : m_script.correctionLoadFailure;
    }

private:
    ServiceScript &m_script;
};

using FakeKeySource = FakeKeyEventSource;

class FakeFeedback : public HotkeyFeedback {
public:
    void setIconState(int state) override { calls << QStringLiteral("icon%1").arg(state); }
    void showIndicator() override { calls << QStringLiteral("show"); }
    void showProcessing() override { calls << QStringLiteral("processing"); }
    void hideIndicator() override { calls << QStringLiteral("hide"); }
    void notify(const QString &message) override { notices << message; }
    QStringList calls;
    QStringList notices;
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
