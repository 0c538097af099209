#include "providers/OpenAIASRService.h"

#include "platform/JSONReader.h"
#include "platform/Worker.h"
#include "providers/WAVEncoder.h"

#include <QUuid>

#include <algorithm>

namespace quillmere {

namespace {

// Maps a non-200 or failed answer to its error; returns the body of a 200 answer.
QByteArray okBody(const HttpAnswer &answer)
{
    switch (answer.kind) {
    case HttpAnswer::Kind::transferFailed: throw ASRServiceError::networkError(answer.error);
    case HttpAnswer::Kind::notHttp: throw ASRServiceError::apiError(QStringLiteral("Invalid response"));
    case HttpAnswer::Kind::tooLarge: throw ASRServiceError::apiError(answerTooLargeText());
    case HttpAnswer::Kind::http: break;
    }
    if (answer.status != 200)
        throw ASRServiceError::apiError(httpStatusErrorText(answer), answer.status);
    return answer.body;
}

// Runs decode on a 200 body; the parser's description of a body that is not JSON (it quotes
// what it last read, which a server may have echoed) does not repeat the key.
template <typename Decode>
auto decodeASRHidingKey(const QString &apiKey, Decode decode)
{
    try {
        return decode();
    } catch (const JSONDecodingError &error) {
        if (error.kind() != JSONDecodingError::Kind::dataCorrupted)
            throw;
        throw JSONDecodingError::notJSON(quotableAnswerText(error.detail(), {apiKey.toUtf8()}));
    }
}

QByteArray bearer(const QString &apiKey)
{
    return QByteArrayLiteral("Bearer ") + apiKey.toUtf8();
}

QCoro::Task<QString> transcribeWith(QString apiKey, OpenAIASRConfig config,
                                    std::vector<float> samples)
{
    const std::optional<QUrl> url = parseEndpointURL(config.endpoint);
    if (!url)
        throw ASRServiceError::apiError(QStringLiteral("Invalid endpoint URL"));
    if (std::int64_t(samples.size()) > WAVEncoder::maxSampleCount)
        throw ASRServiceError::apiError(QStringLiteral("Recording too long to upload"));

    const QString boundary = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // Minutes of audio make megabytes of body: assembled off the main thread.
    auto assembling = runInWorker([samples = std::move(samples), boundary, config]() {
        return OpenAIASRService::multipartBody(WAVEncoder::encode(samples, 16000), boundary, config);
    });
    QByteArray body = co_await assembling;

    QNetworkRequest request = makeVendorRequest(*url);
    request.setRawHeader("Authorization", bearer(apiKey));
    request.setRawHeader("Content-Type",
                         QByteArrayLiteral("multipart/form-data; boundary=") + boundary.toLatin1());

    auto sending = sendRequest(request, QByteArrayLiteral("POST"), std::move(body));
    const HttpAnswer answer = co_await sending;
    co_return decodeASRHidingKey(apiKey, [&] { return OpenAIASRService::decodeTranscription(okBody(answer)); });
}

QString displayName(const QString &id)
{
    if (id == QLatin1String("whisper-1"))
        return QStringLiteral("Whisper-1 (Legacy)");
    if (id == QLatin1String("gpt-4o-transcribe"))
        return QStringLiteral("GPT-4o Transcribe");
    if (id == QLatin1String("gpt-4o-mini-transcribe"))
        return QStringLiteral("GPT-4o Mini Transcribe (Recommended)");
    return id;
}

} // namespace

QCoro::Task<QString> OpenAIASRService::transcribe(std::vector<float> samples)
{
    return transcribeWith(m_apiKey, m_config, std::move(samples));
}

QByteArray OpenAIASRService::multipartBody(const QByteArray &wav, const QString &boundary,
                                           const OpenAIASRConfig &config)
{
    const QByteArray b = boundary.toUtf8();
    const QByteArray model = config.model.toUtf8();
    const QByteArray language = config.language.toUtf8();

    QByteArray body;
    body.reserve(wav.size() + 400 + model.size() + language.size());
    body += "--" + b + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
    body += "Content-Type: audio/wav\r\n\r\n";
    body += wav;
    body += "\r\n";
    body += "--" + b + "\r\n";
    body += "Content-Disposition: form-data; name=\"model\"\r\n\r\n";
    body += model + "\r\n";
    if (!language.isEmpty()) {
        body += "--" + b + "\r\n";
        body += "Content-Disposition: form-data; name=\"language\"\r\n\r\n";
        body += language + "\r\n";
    }
    body += "--" + b + "--\r\n";
    return body;
}

QUrl OpenAIASRService::modelsURL(const QUrl &endpoint)
{
    // Drops the last path component twice (a trailing slash belongs to its component),
    // then appends "models".
    QString path = endpoint.path(QUrl::FullyEncoded);
    for (int i = 0; i < 2; ++i) {
        if (path.endsWith(QLatin1Char('/')) && path.size() > 1)
            path.chop(1);
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        path = slash >= 0 ? path.left(slash + 1) : QString();
    }
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    path += QLatin1String("models");
    QUrl url = endpoint;
    url.setPath(path, QUrl::StrictMode);
    return url;
}

QCoro::Task<QList<ASRModelInfo>> OpenAIASRService::fetchModels(QString apiKey, QString endpoint)
{
    const std::optional<QUrl> url = parseEndpointURL(endpoint);
    if (!url)
        throw ASRServiceError::apiError(QStringLiteral("Invalid endpoint URL"));

    QNetworkRequest request = makeVendorRequest(modelsURL(*url));
    request.setRawHeader("Authorization", bearer(apiKey));

    auto sending = sendRequest(request, QByteArrayLiteral("GET"));
    const HttpAnswer answer = co_await sending;
    co_return decodeASRHidingKey(apiKey, [&] { return decodeModels(okBody(answer)); });
}

QString OpenAIASRService::decodeTranscription(const QByteArray &body)
{
    const nlohmann::json document = JSONValue::parseAnswer(body);
    return JSONValue(document)["text"].string();
}

QList<ASRModelInfo> OpenAIASRService::decodeModels(const QByteArray &body)
{
    const nlohmann::json document = JSONValue::parseAnswer(body);
    QStringList ids;
    for (const JSONValue &item : JSONValue(document)["data"].array())
        ids.append(item["id"].string());
    ids.erase(std::remove_if(ids.begin(), ids.end(),
                             [](const QString &id) {
                                 return !id.contains(QLatin1String("whisper"))
                                        && !id.contains(QLatin1String("transcribe"));
                             }),
              ids.end());
    std::stable_sort(ids.begin(), ids.end(),
                     [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });

    QList<ASRModelInfo> models;
    models.reserve(ids.size());
    for (const QString &id : ids)
        models.append(ASRModelInfo{id, displayName(id)});
    return models;
}

} // namespace quillmere
