#include "providers/ModelListing.h"

#include "platform/AppError.h"
#include "providers/AnthropicLLMService.h"
#include "providers/OpenAIASRService.h"
#include "providers/OpenAILLMService.h"

#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <memory>
#include <utility>

namespace quillmere {

namespace {

// A dotted IPv4 address written out in full: four numbers of 0 to 255.
bool isFullIPv4(const QString &host)
{
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        bool ok = false;
        const int n = part.toInt(&ok);
        if (!ok || part.isEmpty() || part.size() > 3 || n < 0 || n > 255 || !part.front().isDigit())
            return false;
    }
    return true;
}

// A DNS name of two or more labels whose last label (the top-level domain) is at least two
// letters, or "localhost".
bool isWholeHostName(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    static const QRegularExpression topLevel(QStringLiteral("^([A-Za-z]{2,63}|xn--[A-Za-z0-9-]{2,59})$"));
    const QStringList labels = host.split(QLatin1Char('.'));
    if (labels.size() < 2)
        return false;
    for (const QString &part : labels) {
        if (!label.match(part).hasMatch())
            return false;
    }
    return topLevel.match(labels.last()).hasMatch();
}

// The authority of an endpoint that starts with a scheme: what lies between "://" and the
// path, query or fragment.
QString authorityOf(const QString &endpoint)
{
    static const QRegularExpression end(QStringLiteral("[/?#]"));
    const QString rest = endpoint.mid(endpoint.indexOf(QLatin1String("://")) + 3);
    const qsizetype at = rest.indexOf(end);
    return at < 0 ? rest : rest.left(at);
}

} // namespace

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

ListingFailure listingFailureOf(const std::exception &error)
{
    int status = 0;
    if (const auto *speech = dynamic_cast<const ASRServiceError *>(&error)) {
        if (speech->kind() == ASRServiceError::Kind::networkError)
            return ListingFailure::network;
        status = speech->httpStatus();
    } else if (const auto *chat = dynamic_cast<const RemoteLLMServiceError *>(&error)) {
        if (chat->kind() == RemoteLLMServiceError::Kind::networkError)
            return ListingFailure::network;
        status = chat->httpStatus();
    }
    if (status == 401 || status == 403)
        return ListingFailure::key;
    if (status == 429)
        return ListingFailure::limit;
    if (status >= 500 && status < 600)
        return ListingFailure::server;
    return ListingFailure::answer;
}

std::optional<QString> endpointListingProblem(const QString &endpoint)
{
    if (endpoint.isEmpty())
        return QStringLiteral("Enter the endpoint to load models");
    static const QRegularExpression scheme(QStringLiteral("^https?://"), QRegularExpression::CaseInsensitiveOption);
    if (!scheme.match(endpoint).hasMatch())
        return QStringLiteral("Start the endpoint with https:// or http://");
    const QString authority = authorityOf(endpoint);
    if (authority.contains(QLatin1Char('@')))
        return QStringLiteral("Leave user name and password out of the endpoint");
    const QString wholeHost = QStringLiteral("Enter the whole host name to load models");
    const QString wholePort = QStringLiteral("Enter a port from 1 to 65535 to load models");

    // The authority as typed: QUrl would complete shorthand addresses such as "127.1".
    static const QRegularExpression shape(QStringLiteral("^(\\[[0-9A-Fa-f:.]+\\]|[^:\\[\\]]+)(:([0-9]*))?$"));
    const QRegularExpressionMatch match = shape.match(authority);
    if (!match.hasMatch())
        return wholeHost;
    if (match.capturedLength(2) > 0) {
        bool ok = false;
        const int port = match.captured(3).toInt(&ok);
        if (!ok || match.capturedLength(3) > 5 || port < 1 || port > 65535)
            return wholePort;
    }
    QString host = match.captured(1);
    bool complete = false;
    if (host.startsWith(QLatin1Char('['))) {
        host = host.mid(1, host.size() - 2);
        complete = QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol;
    } else {
        static const QRegularExpression letters(QStringLiteral("[A-Za-z-]"));
        const bool numeric = !host.isEmpty() && host.back().isDigit() && !host.contains(letters);
        complete = numeric ? isFullIPv4(host) : isWholeHostName(host);
    }
    if (!complete)
        return wholeHost;
    const QUrl url(endpoint, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return wholeHost;
    return std::nullopt;
}

bool isListableEndpoint(const QString &endpoint)
{
    return !endpointListingProblem(endpoint).has_value();
}

QCoro::Task<QList<RemoteModelEntry>> listTranscriptionModels(QString apiKey, QString endpoint)
{
    auto fetch = OpenAIASRService::fetchModels(std::move(apiKey), std::move(endpoint));
    const QList<ASRModelInfo> models = co_await fetch;
    QList<RemoteModelEntry> entries;
    for (const ASRModelInfo &model : models)
        entries.append({model.id, model.displayName});
    co_return entries;
}

QCoro::Task<QList<RemoteModelEntry>> listChatModels(RemoteLLMProviderType type, QString apiKey, QString endpoint)
{
    // The client lives for this listing only.
    std::unique_ptr<RemoteLLMService> client;
    if (type == RemoteLLMProviderType::anthropic)
        client = std::make_unique<AnthropicLLMService>(std::move(apiKey), std::move(endpoint), QString(),
                                                       AnthropicLLMService::apiVersion);
    else
        client = std::make_unique<OpenAILLMService>(std::move(apiKey), std::move(endpoint), QString());
    auto listing = client->listModels();
    const QList<LLMModelInfo> models = co_await listing;
    QList<RemoteModelEntry> entries;
    for (const LLMModelInfo &model : models)
        entries.append({model.id, model.displayName});
    co_return entries;
}

ModelListing::ModelListing(Lister lister, QObject *parent) : QObject(parent), m_lister(std::move(lister))
{
    m_pause.setSingleShot(true);
    m_pause.setInterval(pauseMilliseconds);
    connect(&m_pause, &QTimer::timeout, this, &ModelListing::pauseEnded);
}

bool ModelListing::allowed(const QString &endpoint) const
{
    return m_lister && !m_apiKey.isEmpty() && isListableEndpoint(endpoint);
}

void ModelListing::edited()
{
    m_haltedWhileDue = false;
    ++m_generation; // a listing still running answers for old values
    m_loading = false;
    if (!allowed(m_typedEndpoint)) {
        m_pause.stop();
        m_models.clear();
    } else {
        m_pause.start();
    }
    Q_EMIT changed();
}

void ModelListing::keyEdited(const QString &apiKey)
{
    m_apiKey = apiKey;
    edited();
}

void ModelListing::endpointEdited(const QString &endpoint)
{
    m_typedEndpoint = endpoint;
    m_endpointPending = true;
    m_error.reset();
    edited();
}

void ModelListing::pauseEnded()
{
    Q_EMIT paused();
    // A half-typed endpoint may look complete ("http://10.0.0.1" on the way to
    // "http://10.0.0.10"): it waits for the end of its editing.
    if (!m_endpointPending)
        start();
}

void ModelListing::endpointEditingFinished()
{
    if (!m_endpointPending && !m_pause.isActive())
        return;
    m_endpoint = m_typedEndpoint;
    m_endpointPending = false;
    m_pause.stop();
    start();
}

void ModelListing::useEndpoint(const QString &endpoint)
{
    m_endpoint = m_typedEndpoint = endpoint;
    m_endpointPending = false;
}

void ModelListing::listNow(const QString &apiKey, const QString &endpoint)
{
    m_apiKey = apiKey;
    useEndpoint(endpoint);
    m_pause.stop();
    start();
}

void ModelListing::keyRead(const QString &apiKey)
{
    if (m_endpointPending) {
        keyEdited(apiKey);
        m_pause.stop(); // nothing lists before the endpoint's editing ends
        return;
    }
    m_apiKey = apiKey;
    m_pause.stop();
    start();
}

void ModelListing::clear()
{
    m_apiKey.clear();
    m_endpoint.clear();
    m_typedEndpoint.clear();
    m_endpointPending = false;
    m_haltedWhileDue = false;
    m_pause.stop();
    ++m_generation;
    m_loading = false;
    m_models.clear();
    m_error.reset();
    m_failure.reset();
    Q_EMIT changed();
}

void ModelListing::halt()
{
    m_haltedWhileDue = m_haltedWhileDue || m_pause.isActive();
    m_pause.stop();
}

void ModelListing::resume()
{
    if (std::exchange(m_haltedWhileDue, false) && allowed(m_typedEndpoint))
        m_pause.start();
}

void ModelListing::start()
{
    m_haltedWhileDue = false;
    if (!allowed(m_endpoint)) {
        m_models.clear();
        Q_EMIT changed();
        return;
    }
    const quint64 generation = ++m_generation;
    ++m_started;
    m_loading = true;
    m_error.reset();
    m_failure.reset();
    Q_EMIT changed();
    auto listing = m_lister(m_apiKey, m_endpoint);
    run(QPointer<ModelListing>(this), generation, std::move(listing));
}

QCoro::Task<> ModelListing::run(QPointer<ModelListing> self, quint64 generation,
                                QCoro::Task<QList<RemoteModelEntry>> listing)
{
    std::optional<QList<RemoteModelEntry>> models;
    std::optional<Failed> failed;
    try {
        models = co_await listing;
    } catch (const std::exception &e) {
        failed = Failed{errorMessage(e), listingFailureOf(e)};
    } catch (...) {
        failed = Failed{QStringLiteral("Unknown error"), ListingFailure::answer};
    }
    if (self)
        self->finish(generation, std::move(models), std::move(failed));
}

void ModelListing::finish(quint64 generation, std::optional<QList<RemoteModelEntry>> models,
                          std::optional<Failed> failed)
{
    ++m_ended;
    if (generation != m_generation)
        return; // a newer listing or newer field values decide
    m_loading = false;
    if (models) {
        m_models = std::move(*models);
    } else {
        m_models.clear();
        if (failed) {
            m_error = std::move(failed->message);
            m_failure = failed->failure;
        }
    }
    Q_EMIT changed();
}

} // namespace quillmere
