#pragma once
// The remote model listings of the wizard's forms: a listing starts once typing has paused
// for half a second, only the newest one's outcome is reported, and the form counts as
// loading until that one has ended. Main thread only.
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <functional>

namespace quillmere {

struct RemoteModelChoice {
    QString id;
    QString displayName;
    friend bool operator==(const RemoteModelChoice &, const RemoteModelChoice &) = default;
};

class ModelListRequests : public QObject {
    Q_OBJECT
public:
    using Fetch = std::function<QCoro::Task<QList<RemoteModelChoice>>()>;
    static constexpr int typingPauseMs = 500;

    explicit ModelListRequests(QObject *parent = nullptr);

    // Supersedes every earlier request; fetch runs after delayMs without a newer call.
    void schedule(Fetch fetch, int delayMs = typingPauseMs);
    // Supersedes every earlier request without starting one.
    void cancel();
    // A request waits for its pause or runs, and no newer call superseded it.
    bool isLoading() const;
    // How many fetches have started (tests).
    int started() const { return m_started; }

signals:
    // The newest request ended.
    void succeeded(const QList<RemoteModelChoice> &models);
    void failed(const QString &message);

private:
    QCoro::Task<> run(quint64 generation, Fetch fetch);

    QTimer m_pause;
    Fetch m_fetch;
    quint64 m_generation = 0;
    quint64 m_running = 0; // generation of the newest started fetch still under way, else 0
    int m_started = 0;
};

// The models of an OpenAI transcription endpoint, and of a chat vendor at its base URL.
QCoro::Task<QList<RemoteModelChoice>> listSpeechModels(QString apiKey, QString endpoint);
QCoro::Task<QList<RemoteModelChoice>> listChatModels(bool anthropic, QString apiKey, QString endpoint);

} // namespace quillmere
