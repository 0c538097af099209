/*
 * Supplies a paste that reports success, a Whisper loader that waits at a gate and then fails, and
 * a helper that answers a modal alert from a timer. The loader counts a call before it waits, so a
 * test can see a load under way, open the gate and watch the failure. The alert helper has to be
 * created before the call that opens the alert, because that call blocks.
 */
#pragma once
// Stand-ins for the platform parts the launch and the wizard do not exercise here.
#include "support/FakeCapture.h"
#include "support/Gate.h"
#include "platform/KeyEventSource.h"
#include "dictation/Pasting.h"
#include "models/LocalWhisperModel.h"
#include "models/ModelInterfaces.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QMessageBox>
#include <QObject>
#include <QTimer>

#include <stdexcept>

namespace quillmere::test {

class NoPaste : public Pasting {
public:
    QCoro::Task<bool> paste(const QString &) override { co_return true; }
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

// Answers the next modal alert with the named button; records what it showed.
struct AlertAnswer {
    QString text, informative;
    QStringList buttons;
    bool seen = false;

    explicit AlertAnswer(const QString &button)
    {
        auto *poll = new QTimer;
        poll->setInterval(10);
        // The alert's own event loop fires this timer while the test is blocked. Ticks without a
        // message box on top are skipped.
        QObject::connect(poll, &QTimer::timeout, [this, poll, button] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            poll->stop();
            poll->deleteLater();
            seen = true;
            text = box->text();
            informative = box->informativeText();
            // The labels are all recorded before the click, which can end the alert.
            for (QAbstractButton *b : box->buttons())
                buttons << b->text();
            for (QAbstractButton *b : box->buttons())
                if (b->text() == button)
                    b->click();
        });
        poll->start();
    }
};

} // namespace quillmere::test
