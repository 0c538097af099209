#pragma once
// The model list of a remote provider sheet, fetched as the user types the API key and the
// endpoint. The key only goes to an endpoint the user has finished typing (its field's
// editing ended, or one the user never types) and that is complete: an absolute https or
// http URL with a whole host name or address (a server on the user's own network often
// speaks plain http). A change of the key lists once typing has paused for 0.5 s; a change
// of the endpoint lists only when its editing ends, never on a pause. Only the newest
// listing's outcome applies, and the list shows as loading until it ends. Main thread only.
#include "configuration/LLMProviderConfig.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace quillmere {

struct RemoteModelEntry {
    QString id;
    QString displayName;

    bool operator==(const RemoteModelEntry &) const = default;
};

// What a failed listing tells of: the key refused (401, 403), a limit reached (429), the
// server failing (5xx), the network (no connection, a time-out), or an answer without a list
// (any other status, a refused redirect, a body that does not decode).
enum class ListingFailure { key, limit, server, network, answer };
ListingFailure listingFailureOf(const std::exception &error);

// Why a listing may not send the key to this endpoint yet, in the user's words; none when it
// may (see above). Userinfo, a half-typed host ("https://api", "https://10.0.0") or port
// ("...:") and other schemes may not.
std::optional<QString> endpointListingProblem(const QString &endpoint);
bool isListableEndpoint(const QString &endpoint);
// "localhost" or a loopback address (IPv4 127.0.0.0/8, IPv6 ::1), as a URL's host gives it.
bool isLoopbackHost(const QString &host);

// The models of an OpenAI-style transcription endpoint, and of a chat vendor's account
// through its client (the model left empty).
QCoro::Task<QList<RemoteModelEntry>> listTranscriptionModels(QString apiKey, QString endpoint);
QCoro::Task<QList<RemoteModelEntry>> listChatModels(RemoteLLMProviderType type, QString apiKey, QString endpoint);

class ModelListing final : public QObject {
    Q_OBJECT
public:
    // Fetches the list for a key and an endpoint; fails with the error to show.
    using Lister = std::function<QCoro::Task<QList<RemoteModelEntry>>(QString apiKey, QString endpoint)>;
    static constexpr int pauseMilliseconds = 500;

    // A null lister never lists (a provider type without a model list).
    explicit ModelListing(Lister lister, QObject *parent = nullptr);

    // Each of these makes older listings no longer count, and an empty key or an endpoint
    // that is not listable empties the list at once (the error caption stays).
    // The key field holds a new value: a listing to the finished endpoint is due after the
    // pause (none while the endpoint's own editing has not ended).
    void keyEdited(const QString &apiKey);
    // The endpoint field holds a new value, not yet finished: it lists when its editing ends.
    // The caption of an earlier endpoint's failure goes.
    void endpointEdited(const QString &endpoint);
    // The endpoint's editing ended (Return, focus left): the typed endpoint is finished, and
    // a listing starts now when it or the key changed since.
    void endpointEditingFinished();
    // An endpoint the user does not type (a vendor's, a sheet's opening value) counts as
    // finished; nothing lists.
    void useEndpoint(const QString &endpoint);
    // Starts a listing for these values now when they allow one (the edit sheet's opening).
    void listNow(const QString &apiKey, const QString &endpoint);
    // The stored key arrived (the keyring answered): it lists now to the finished endpoint,
    // or, while the endpoint's editing has not ended, once it ends.
    void keyRead(const QString &apiKey);
    // Forgets the fields, the list and the caption; a listing still running no longer counts.
    void clear();
    // The form left the screen (dismissed, or its window closed or hidden): a listing due
    // after the pause does not start, and a pending endpoint stays unfinished. resume() lets
    // a listing halted that way wait out a new pause once the form is back.
    void halt();
    void resume();

    const QList<RemoteModelEntry> &models() const { return m_models; }
    bool isLoading() const { return m_loading; }
    const std::optional<QString> &error() const { return m_error; }
    // What the error tells of; set with it.
    const std::optional<ListingFailure> &failure() const { return m_failure; }
    // Listings started so far (each sends one request), and those that have ended, the ones
    // that no longer counted included.
    int listingsStarted() const { return m_started; }
    int listingsEnded() const { return m_ended; }
    bool isListingDue() const { return m_pause.isActive(); }
    // The endpoint's editing has not ended since its last change.
    bool isEndpointPending() const { return m_endpointPending; }
    // Tests shorten the pause.
    void setPause(std::chrono::milliseconds pause) { m_pause.setInterval(pause); }

Q_SIGNALS:
    // models, isLoading or error changed.
    void changed();
    // Typing paused, whether or not that started a listing.
    void paused();

private:
    bool allowed(const QString &endpoint) const;
    void edited();
    void pauseEnded();
    void start();
    static QCoro::Task<> run(QPointer<ModelListing> self, quint64 generation, QCoro::Task<QList<RemoteModelEntry>> listing);
    struct Failed {
        QString message;
        ListingFailure failure;
    };
    void finish(quint64 generation, std::optional<QList<RemoteModelEntry>> models, std::optional<Failed> failed);

    Lister m_lister;
    QString m_apiKey;
    QString m_endpoint;      // finished
    QString m_typedEndpoint; // as the field holds it
    bool m_endpointPending = false;
    bool m_haltedWhileDue = false;
    QTimer m_pause;
    quint64 m_generation = 0;
    int m_started = 0;
    int m_ended = 0;
    QList<RemoteModelEntry> m_models;
    bool m_loading = false;
    std::optional<QString> m_error;
    std::optional<ListingFailure> m_failure;
};

} // namespace quillmere
