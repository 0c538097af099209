#pragma once
// Where the wizard's remote steps reach the vendors: the public defaults in the application,
// loopback servers in tests.
#include "configuration/ASRProviderConfig.h"
#include "configuration/LLMProviderConfig.h"
#include "providers/ModelListing.h"

#include <QString>
#include <QUrl>
#include <QtGlobal>

namespace quillmere {

struct VendorEndpoints {
    QString openAITranscription; // full transcription URL
    QString openAI;              // chat API base URL ending "/v1"
    QString anthropic;           // messages API base URL ending "/v1"

    static VendorEndpoints vendors()
    {
        return {RemoteASRProvider::defaultEndpoint(RemoteASRProviderType::openai),
                RemoteLLMProvider::defaultEndpoint(RemoteLLMProviderType::openai),
                RemoteLLMProvider::defaultEndpoint(RemoteLLMProviderType::anthropic)};
    }
    // Test hook: QUILLMERE_TEST_VENDOR_URL (an origin such as "http://127.0.0.1:8080") sends all
    // three vendors' requests to one server under their usual paths, so the end-to-end tests
    // can walk the wizard of the built application against fakes. Only a loopback origin
    // counts (the typed keys go there); unset or anything else: the vendors.
    static VendorEndpoints fromEnvironment()
    {
        QString origin = qEnvironmentVariable("QUILLMERE_TEST_VENDOR_URL").trimmed();
        const QUrl url(origin, QUrl::StrictMode);
        const bool loopback = url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
            && url.userInfo().isEmpty() && url.path(QUrl::FullyEncoded).remove(QLatin1Char('/')).isEmpty()
            && !url.hasQuery() && !url.hasFragment() && isLoopbackHost(url.host());
        if (!loopback)
            return vendors();
        while (origin.endsWith(QLatin1Char('/')))
            origin.chop(1);
        return {origin + QStringLiteral("/v1/audio/transcriptions"), origin + QStringLiteral("/v1"),
                origin + QStringLiteral("/v1")};
    }
    QString chat(RemoteLLMProviderType type) const
    {
        return type == RemoteLLMProviderType::anthropic ? anthropic : openAI;
    }
};

} // namespace quillmere
