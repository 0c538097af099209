#pragma once
// Stand-ins for the platform parts the launch and the wizard do not exercise here.
#include "support/FakeCapture.h"
#include "support/Gate.h"
#include "platform/KeyEventSource.h"
#include "dictation/Pasting.h"
#include "models/LocalWhisperModel.h"
#include "models/ModelInterfaces.h"

#include <QCoro/QCoroSignal>
#include <QObject>

#include <stdexcept>

namespace quillmere::test {

class NoPaste : public Pasting {
public:
    bool paste(const QString &) override { return true; }
};

using IdleKeySource = FakeKeyEventSource;

class GatedWhisperLoader : public ModelLoader<WhisperModelSpec, LoadedWhisperModel> {
public:
    explicit GatedWhisperLoader(Gate &gate) : m_gate(gate) {}
    QCoro::Task<std::shared_ptr<LoadedWhisperModel>> load(WhisperModelSpec, QString) override
    {
        ++loads;
        co_await m_gate.wait();
        throw std::runtime_error("no weights in the test folder");
    }
    QCoro::Task<> unload(std::shared_ptr<LoadedWhisperModel>) override { co_return; }
    int loads = 0;

private:
    Gate &m_gate;
};

} // namespace quillmere::test
