#include "setup/ModelListRequests.h"

#include "platform/AppError.h"
#include "providers/AnthropicLLMService.h"
#include "providers/OpenAIASRService.h"
#include "providers/OpenAILLMService.h"

#include <QPointer>

#include <exception>
#include <memory>

namespace quillmere {

ModelListRequests::ModelListRequests(QObject *parent) : QObject(parent)
{
    m_pause.setSingleShot(true);
    connect(&m_pause, &QTimer::timeout, this, [this] {
        m_running = m_generation;
        ++m_started;
        run(m_generation, std::move(m_fetch));
    });
}

void ModelListRequests::schedule(Fetch fetch, int delayMs)
{
    ++m_generation;
    m_fetch = std::move(fetch);
    m_pause.start(delayMs);
}

void ModelListRequests::cancel()
{
    ++m_generation;
    m_pause.stop();
    m_fetch = {};
}

bool ModelListRequests::isLoading() const
{
    return m_pause.isActive() || (m_running != 0 && m_running == m_generation);
}

QCoro::Task<> ModelListRequests::run(quint64 generation, Fetch fetch)
{
    QPointer<ModelListRequests> self(this);
    QList<RemoteModelChoice> models;
    QString failure;
    bool failed = false;
    try {
        auto listing = fetch();
        models = co_await listing;
    } catch (const std::exception &e) {
        failed = true;
        failure = errorMessage(e);
    }
    if (!self || generation != self->m_generation)
        co_return; // a newer request or a cleared key decides what the form shows
    self->m_running = 0;
    if (failed)
        emit self->failed(failure);
    else
        emit self->succeeded(models);
}

QCoro::Task<QList<RemoteModelChoice>> listSpeechModels(QString apiKey, QString endpoint)
{
    auto fetching = OpenAIASRService::fetchModels(std::move(apiKey), std::move(endpoint));
    const QList<ASRModelInfo> models = co_await fetching;
    QList<RemoteModelChoice> choices;
    for (const ASRModelInfo &model : models)
        choices.append({model.id, model.displayName});
    co_return choices;
}

QCoro::Task<QList<RemoteModelChoice>> listChatModels(bool anthropic, QString apiKey, QString endpoint)
{
    std::unique_ptr<RemoteLLMService> service;
    if (anthropic)
        service = std::make_unique<AnthropicLLMService>(std::move(apiKey), std::move(endpoint), QString(),
                                                        AnthropicLLMService::apiVersion);
    else
        service = std::make_unique<OpenAILLMService>(std::move(apiKey), std::move(endpoint), QString());
    auto listing = service->listModels();
    const QList<LLMModelInfo> models = co_await listing;
    QList<RemoteModelChoice> choices;
    for (const LLMModelInfo &model : models)
        choices.append({model.id, model.displayName});
    co_return choices;
}

} // namespace quillmere
