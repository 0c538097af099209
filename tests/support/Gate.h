#pragma once
// A one-shot point that test loaders, downloaders and listers wait at until the test opens
// it. Its signal is public: QCoro awaits it without the private-signal tag, which Qt hands
// over as a null reference (a report under the undefined-behaviour sanitizer).
#include <QObject>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

namespace quillmere::test {

class Gate final : public QObject {
    Q_OBJECT
public:
    void open()
    {
        m_open = true;
        Q_EMIT opened();
    }
    bool isOpen() const { return m_open; }
    // Returns at once when open, else at the opening.
    QCoro::Task<> wait()
    {
        if (!m_open)
            co_await qCoro(this, &Gate::opened);
    }

Q_SIGNALS:
    void opened();

private:
    bool m_open = false;
};

} // namespace quillmere::test
