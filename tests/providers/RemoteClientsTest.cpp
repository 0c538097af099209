// The three remote clients against a loopback server: answer handling as one table per
// client operation, then the exact requests and each client's own decoding rules.
#include "providers/AnthropicLLMService.h"
#include "platform/AppError.h"
#include "providers/ModelListing.h"
#include "support/VendorMessage.h"
#include "support/LongDictation.h"
#include "providers/FakeHttpServer.h"
#include "platform/JSONReader.h"
#include "providers/VendorRequest.h"
#include "providers/OpenAIASRService.h"
#include "providers/OpenAILLMService.h"
#include "providers/SelfSignedIdentity.h"
#include "providers/TaskOutcome.h"
#include "providers/WAVEncoder.h"

#include <gtest/gtest.h>

#include <ostream>

#include <QRegularExpression>
#include <QStringList>

#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

namespace quillmere {
namespace {

using test::FakeHttpServer;
using test::Outcome;
using test::outcomeOf;
using test::RecordedRequest;
using test::ScriptedResponse;

QString render(const QString &text) { return text; }

template <typename Info>
QString render(const QList<Info> &models)
{
    QStringList parts;
    for (const Info &m : models)
        parts.append(m.id + QLatin1Char('=') + m.displayName);
    return parts.join(QLatin1Char('|'));
}

template <typename T>
QCoro::Task<QString> rendered(QCoro::Task<T> task)
{
    const T value = co_await task;
    co_return render(value);
}

// ---------------------------------------------------------------------------------------
// Answer handling, one table per client operation.

enum class Family { speech, chat };
enum class Failure { none, api, network, decoding, endpoint };

struct Operation {
    const char *name;
    Family family;
    std::string path;                                  // where the valid endpoint points
    std::function<QCoro::Task<QString>(QString)> call; // endpoint in, rendered result out
    std::string goodBody;
    QString goodResult;
    std::string extraKeysBody;
    QString extraKeysResult;
    std::string missingKeyBody;
};

const std::vector<float> kSamples = {0.0f, 0.5f, -0.5f};

std::vector<Operation> operations()
{
    return {
        {"speechTranscribe", Family::speech, "/v1/audio/transcriptions",
         [](QString endpoint) {
             return rendered(OpenAIASRService("sk", OpenAIASRConfig{"whisper-1", endpoint, ""}).transcribe(kSamples));
         },
         R"({"text":" Hello there. "})", " Hello there. ",
         R"({"text":"hi","language":"english","duration":1.5,"words":[]})", "hi", R"({"txt":"hi"})"},
        {"speechModels", Family::speech, "/v1/audio/transcriptions",
         [](QString endpoint) { return rendered(OpenAIASRService::fetchModels("sk", endpoint)); },
         R"({"data":[{"id":"whisper-1"}]})", "whisper-1=Whisper-1 (Legacy)",
         R"({"object":"list","data":[{"id":"whisper-1","owned_by":"system","created":1}]})",
         "whisper-1=Whisper-1 (Legacy)", R"({"models":[]})"},
        {"openAIModels", Family::chat, "/v1",
         [](QString endpoint) { return rendered(OpenAILLMService("sk", endpoint, "").listModels()); },
         R"({"data":[{"id":"gpt-4o"}]})", "gpt-4o=gpt-4o",
         R"({"object":"list","data":[{"id":"gpt-4o","object":"model","created":1}]})", "gpt-4o=gpt-4o",
         R"({"data":[{"name":"gpt-4o"}]})"},
        {"openAIComplete", Family::chat, "/v1",
         [](QString endpoint) { return rendered(OpenAILLMService("sk", endpoint, "m").complete("abc")); },
         R"({"choices":[{"message":{"role":"assistant","content":"Fixed."}}]})", "Fixed.",
         R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Ok","refusal":null},"finish_reason":"stop"}],"usage":{}})",
         "Ok", R"({"choices":[{"message":{"role":"assistant"}}]})"},
        {"anthropicModels", Family::chat, "/v1",
         [](QString endpoint) {
             return rendered(AnthropicLLMService("sk", endpoint, "", AnthropicLLMService::apiVersion).listModels());
         },
         R"({"data":[{"id":"claude-x","display_name":"Claude X"}]})", "claude-x=Claude X",
         R"({"data":[{"id":"claude-x","display_name":"Claude X","type":"model"}],"has_more":false})",
         "claude-x=Claude X", R"({"data":[{"display_name":"Claude X"}]})"},
        {"anthropicComplete", Family::chat, "/v1",
         [](QString endpoint) {
             return rendered(AnthropicLLMService("sk", endpoint, "m", AnthropicLLMService::apiVersion).complete("abc"));
         },
         R"({"content":[{"type":"text","text":"Fixed."}]})", "Fixed.",
         R"({"id":"msg","content":[{"type":"text","text":"Ok"}],"stop_reason":"end_turn","usage":{}})", "Ok",
         R"({"content":[{"type":"text"}]})"},
    };
}

struct Scenario {
    const char *name;
    // The server's answer; none: the server is not involved (refused or bad endpoint).
    std::function<std::optional<ScriptedResponse>(const Operation &)> response;
    enum class Endpoint { valid, refused, unparsable } endpoint = Endpoint::valid;
    Failure failure;
    std::function<QString(const Operation &)> expected; // the result, or the error message
    bool prefixOnly = false;                             // compare only the message's start
};

const std::string kUTF8Message = "cl\xC3\xA9 invalide \xE2\x80\x94 r\xC3\xA9" "essayez";
const std::string kUTF8Body = "{\"error\":\"" + kUTF8Message + "\"}";

std::vector<Scenario> scenarios()
{
    using E = Scenario::Endpoint;
    const auto chatOr = [](const Operation &op, QString speech, QString chat) {
        return op.family == Family::speech ? speech : chat;
    };
    return {
        {"good", [](const Operation &op) { return ScriptedResponse::json(200, op.goodBody); }, E::valid,
         Failure::none, [](const Operation &op) { return op.goodResult; }},
        {"extraKeys", [](const Operation &op) { return ScriptedResponse::json(200, op.extraKeysBody); }, E::valid,
         Failure::none, [](const Operation &op) { return op.extraKeysResult; }},
        {"notJSON", [](const Operation &) { return ScriptedResponse::text(200, "<html>busy</html>"); }, E::valid,
         Failure::decoding,
         [=](const Operation &op) {
             return chatOr(op, "The server's answer is not valid JSON", "Failed to decode response: The server's answer is not valid JSON");
         },
         true},
        {"missingKey", [](const Operation &op) { return ScriptedResponse::json(200, op.missingKeyBody); }, E::valid,
         Failure::decoding,
         [=](const Operation &op) { return chatOr(op, "No value for the key", "Failed to decode response: No value for the key"); },
         true},
        {"created201", [](const Operation &op) { return ScriptedResponse::json(201, op.goodBody); }, E::valid,
         Failure::api,
         [](const Operation &) { return QString("API error: The server gave an unexpected answer (HTTP 201)"); }},
        {"unauthorizedUTF8", [](const Operation &) { return ScriptedResponse::json(401, kUTF8Body); }, E::valid,
         Failure::api,
         [](const Operation &) {
             return "API error: The server refused the API key (HTTP 401): " + QString::fromUtf8(kUTF8Message.c_str());
         }},
        {"serverErrorInvalidUTF8", [](const Operation &) { return ScriptedResponse::text(500, "busy \xFF\xFE"); },
         E::valid, Failure::api,
         [](const Operation &) { return QString("API error: The server failed with an internal error (HTTP 500)"); }},
        {"serverErrorEmpty", [](const Operation &) { return ScriptedResponse::text(500, ""); }, E::valid,
         Failure::api,
         [](const Operation &) { return QString("API error: The server failed with an internal error (HTTP 500)"); }},
        {"refused", [](const Operation &) { return std::optional<ScriptedResponse>(); }, E::refused,
         Failure::network, [](const Operation &) { return QString("Network error: Connection refused"); }},
        {"neverAnswers", [](const Operation &) { return ScriptedResponse::silent(); }, E::valid, Failure::network,
         [](const Operation &) { return QString("Network error: The request timed out."); }},
        // A transfer that breaks off after its status line is a network failure, not a body
        // that does not decode.
        {"closedAfterStatus",
         [](const Operation &op) { return ScriptedResponse::brokenOff(op.goodBody, ScriptedResponse::End::close); },
         E::valid, Failure::network, [](const Operation &) { return QString("Network error: "); }, true},
        {"stallsAfterStatus",
         [](const Operation &op) { return ScriptedResponse::brokenOff(op.goodBody, ScriptedResponse::End::hold); },
         E::valid, Failure::network, [](const Operation &) { return QString("Network error: The request timed out."); }},
        // Answers past the limit are not read on (the 200 ones fail; an error keeps its status).
        {"hugeAnnounced", [](const Operation &) { return ScriptedResponse::huge(20 << 20, true); }, E::valid,
         Failure::api, [](const Operation &) { return QString("API error: Answer larger than 4 MB"); }},
        {"hugeUnannounced", [](const Operation &) { return ScriptedResponse::huge(20 << 20, false); }, E::valid,
         Failure::api, [](const Operation &) { return QString("API error: Answer larger than 4 MB"); }},
        {"hugeErrorBody", [](const Operation &) { return ScriptedResponse::text(500, std::string(20 << 20, 'x')); },
         E::valid, Failure::api,
         [](const Operation &) { return QString("API error: The server failed with an internal error (HTTP 500)"); }},
        // One byte at a time keeps the transfer alive; the deadline ends it all the same.
        {"trickles",
         [](const Operation &op) { return ScriptedResponse::trickle(op.goodBody, std::chrono::milliseconds(300)); },
         E::valid, Failure::network,
         [](const Operation &) { return QString("Network error: No complete answer within 1500 ms"); }},
        {"unparsableEndpoint", [](const Operation &) { return std::optional<ScriptedResponse>(); }, E::unparsable,
         Failure::endpoint,
         [=](const Operation &op) { return chatOr(op, "API error: Invalid endpoint URL", "Invalid API endpoint"); }},
    };
}

struct Case {
    Operation operation;
    Scenario scenario;
};

[[maybe_unused]] void PrintTo(const Case &c, std::ostream *os) { *os << c.operation.name << "_" << c.scenario.name; }

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (const Operation &op : operations())
        for (const Scenario &s : scenarios())
            cases.push_back({op, s});
    return cases;
}

class AnswerHandling : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override
    {
        setNetworkTransferTimeout(m_previousTimeout);
        setRequestDeadline(m_previousDeadline);
    }

    // Only the silent server needs the time-out; every other answer comes at once.
    // Long enough for a loaded machine to send the request before it runs out.
    void shortenTimeout() { m_previousTimeout = setNetworkTransferTimeout(std::chrono::milliseconds(1000)); }
    // Only the trickling server needs the deadline (its whole answer takes seconds).
    void shortenDeadline() { m_previousDeadline = setRequestDeadline(std::chrono::milliseconds(1500)); }

private:
    std::chrono::milliseconds m_previousTimeout = networkTransferTimeout();
    std::chrono::milliseconds m_previousDeadline = requestDeadline();
};

void expectFailureKind(const Operation &op, Failure failure, const Outcome<QString> &outcome)
{
    if (op.family == Family::speech) {
        if (failure == Failure::decoding) {
            EXPECT_TRUE(outcome.errorAs<JSONDecodingError>()) << "the decoder's own error";
            EXPECT_FALSE(outcome.errorAs<ASRServiceError>());
            return;
        }
        const auto error = outcome.errorAs<ASRServiceError>();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), failure == Failure::network ? ASRServiceError::Kind::networkError
                                                             : ASRServiceError::Kind::apiError);
        return;
    }
    const auto error = outcome.errorAs<RemoteLLMServiceError>();
    ASSERT_TRUE(error);
    const RemoteLLMServiceError::Kind expected =
        failure == Failure::api        ? RemoteLLMServiceError::Kind::apiError
        : failure == Failure::network  ? RemoteLLMServiceError::Kind::networkError
        : failure == Failure::decoding ? RemoteLLMServiceError::Kind::decodingError
                                       : RemoteLLMServiceError::Kind::invalidEndpoint;
    EXPECT_EQ(error->kind(), expected);
}

TEST_P(AnswerHandling, MapsTheAnswer)
{
    const Operation &op = GetParam().operation;
    const Scenario &scenario = GetParam().scenario;
    FakeHttpServer server;
    if (auto response = scenario.response(op)) {
        if (response->neverAnswer || response->end == ScriptedResponse::End::hold)
            shortenTimeout();
        if (response->byteInterval.count() > 0)
            shortenDeadline();
        server.respond(*response);
    }

    QString endpoint;
    switch (scenario.endpoint) {
    case Scenario::Endpoint::valid: endpoint = server.url(op.path); break;
    case Scenario::Endpoint::refused:
        endpoint = QStringLiteral("http://127.0.0.1:%1").arg(test::closedPort()) + QString::fromStdString(op.path);
        break;
    case Scenario::Endpoint::unparsable:
        endpoint = op.family == Family::speech ? QString() : QStringLiteral("http://bad host/v1");
        break;
    }

    const Outcome<QString> outcome = outcomeOf(op.call(endpoint));
    const QString expected = scenario.expected(op);
    if (scenario.failure == Failure::none) {
        ASSERT_FALSE(outcome.error) << outcome.errorMessage().toStdString();
        EXPECT_EQ(*outcome.value, expected);
    } else {
        ASSERT_TRUE(outcome.error) << "unexpected success: " << outcome.value->toStdString();
        expectFailureKind(op, scenario.failure, outcome);
        if (scenario.prefixOnly)
            EXPECT_TRUE(outcome.errorMessage().startsWith(expected)) << outcome.errorMessage().toStdString();
        else
            EXPECT_EQ(outcome.errorMessage(), expected);
    }
    // The server may read a request the client already gave up on only now.
    const std::size_t expectedRequests = scenario.endpoint == Scenario::Endpoint::valid ? 1u : 0u;
    test::waitUntil([&] { return server.requests().size() >= expectedRequests; });
    EXPECT_EQ(server.requests().size(), expectedRequests) << "one request per call";
}

INSTANTIATE_TEST_SUITE_P(Clients, AnswerHandling, ::testing::ValuesIn(allCases()), [](const auto &info) {
    return std::string(info.param.operation.name) + "_" + info.param.scenario.name;
});

TEST(AnswerHandling, ChallengeOfAnUnauthorizedAnswerKeepsItsBody)
{
    FakeHttpServer server;
    ScriptedResponse challenge = ScriptedResponse::json(401, R"({"error":"invalid key"})");
    challenge.headers.push_back({"WWW-Authenticate", "Bearer realm=\"api\""});
    server.respond(challenge);
    const auto outcome = outcomeOf(OpenAILLMService("sk", server.url("/v1"), "").listModels());
    EXPECT_EQ(outcome.errorMessage(), "API error: The server refused the API key (HTTP 401): invalid key");
    EXPECT_EQ(server.requests().size(), 1u);
}

// Only the vendor's own message is quoted, whole up to a length no vendor message reaches;
// an error page, a proxy's text or JSON without a message leaves the status in words alone.
TEST(AnswerHandling, OnlyTheVendorsOwnMessageIsQuoted)
{
    const QString status = QStringLiteral("API error: The server failed with an internal error (HTTP 500)");
    const std::string longest = test::vendorMessage(400);
    // Characters beyond one byte count as characters, and none is cut in half.
    const std::string overlong = std::string(999, 'x') + "\xF0\x9F\x98\x80" + std::string(20000, 'y');
    const auto vendorJSON = [](const std::string &message) {
        return nlohmann::json{{"error", {{"message", message}, {"type", "server_error"}}}}.dump();
    };
    const struct {
        const char *name;
        ScriptedResponse response;
        QString expected;
    } cases[] = {
        {"400 characters", ScriptedResponse::json(500, vendorJSON(longest)),
         status + QStringLiteral(": ") + QString::fromStdString(longest)},
        {"past the most", ScriptedResponse::json(500, vendorJSON(overlong)),
         status + QStringLiteral(": ") + QString(999, 'x') + QChar(0x2026)},
        {"an error page",
         {500, "<html><body><h1>500 Internal Server Error</h1><p>nginx</p></body></html>", {{"Content-Type", "text/html"}}},
         status},
        {"a proxy's text", ScriptedResponse::text(500, "upstream connect error or disconnect/reset before headers"), status},
        {"JSON without a message", ScriptedResponse::json(500, R"({"detail":{"code":7}})"), status},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.respond(c.response);
        EXPECT_EQ(outcomeOf(OpenAILLMService("sk", server.url("/v1"), "").listModels()).errorMessage(), c.expected);
        EXPECT_EQ(outcomeOf(OpenAIASRService::fetchModels("sk", server.url("/v1/audio/transcriptions"))).errorMessage(),
                  c.expected);
    }
}

// What a failed listing tells of, for each vendor's listing: the key, the limit, the server,
// the network, or an answer without a list.
TEST(AnswerHandling, AFailedListingTellsWhatFailed)
{
    const std::string refusal = R"({"error":{"message":"Incorrect API key provided"}})";
    ScriptedResponse elsewhere = ScriptedResponse::text(302, "");
    elsewhere.headers.push_back({"Location", "http://other.example/v1/models"});
    ScriptedResponse page{502, "<html><body><h1>502 Bad Gateway</h1></body></html>", {{"Content-Type", "text/html"}}};
    const struct {
        const char *name;
        std::optional<ScriptedResponse> response; // none: nothing listens
        ListingFailure expected;
    } cases[] = {
        {"401", ScriptedResponse::json(401, refusal), ListingFailure::key},
        {"403", ScriptedResponse::text(403, ""), ListingFailure::key},
        {"429", ScriptedResponse::json(429, R"({"error":{"message":"Rate limit reached"}})"), ListingFailure::limit},
        {"500", ScriptedResponse::json(500, R"({"error":{"message":"boom"}})"), ListingFailure::server},
        {"502 page", page, ListingFailure::server},
        {"529", ScriptedResponse::json(529, R"({"error":{"message":"Overloaded"}})"), ListingFailure::server},
        {"refused redirect", elsewhere, ListingFailure::answer},
        {"404", ScriptedResponse::text(404, ""), ListingFailure::answer},
        {"not JSON", ScriptedResponse::text(200, "<html>busy</html>"), ListingFailure::answer},
        {"time-out", ScriptedResponse::silent(), ListingFailure::network},
        {"refused connection", std::nullopt, ListingFailure::network},
    };
    const auto previousTimeout = networkTransferTimeout();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the silent server needs a short time-out.
        setNetworkTransferTimeout(c.response && c.response->neverAnswer ? std::chrono::milliseconds(1500) : previousTimeout);
        FakeHttpServer server;
        QString base = QStringLiteral("http://127.0.0.1:%1").arg(test::closedPort());
        if (c.response) {
            server.respond(*c.response);
            base = server.url();
        }
        for (RemoteLLMProviderType type : {RemoteLLMProviderType::openai, RemoteLLMProviderType::anthropic}) {
            const auto outcome = outcomeOf(listChatModels(type, QStringLiteral("sk-key"), base + QStringLiteral("/v1")));
            ASSERT_TRUE(outcome.error);
            try {
                std::rethrow_exception(outcome.error);
            } catch (const std::exception &e) {
                EXPECT_EQ(listingFailureOf(e), c.expected) << rawValue(type).toStdString() << ": " << errorMessage(e).toStdString();
            }
        }
        const auto speech = outcomeOf(listTranscriptionModels(QStringLiteral("sk-key"), base + QStringLiteral("/v1/audio/transcriptions")));
        ASSERT_TRUE(speech.error);
        try {
            std::rethrow_exception(speech.error);
        } catch (const std::exception &e) {
            EXPECT_EQ(listingFailureOf(e), c.expected) << "speech: " << errorMessage(e).toStdString();
        }
    }
    setNetworkTransferTimeout(previousTimeout);
}

// The vendors' refusals as they send them: their own message, the status in words; a status
// without a body says what it means.
TEST(AnswerHandling, RefusalsSayTheVendorsOwnMessageWithTheStatusInWords)
{
    const std::string openAI =
        R"({"error":{"message":"Incorrect API key provided: sk-bad***ey. You can find your API key at https://platform.openai.com/account/api-keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})";
    const std::string anthropic =
        R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
    const struct {
        const char *name;
        bool anthropicClient;
        ScriptedResponse response;
        QString expected;
    } cases[] = {
        {"OpenAI 401", false, ScriptedResponse::json(401, openAI),
         "API error: The server refused the API key (HTTP 401): Incorrect API key provided: sk-bad***ey. You can find "
         "your API key at https://platform.openai.com/account/api-keys."},
        {"Anthropic 401", true, ScriptedResponse::json(401, anthropic),
         "API error: The server refused the API key (HTTP 401): invalid x-api-key"},
        {"Anthropic overloaded", true,
         ScriptedResponse::json(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
         "API error: The server is overloaded (HTTP 529): Overloaded"},
        {"404 without a body", false, ScriptedResponse::text(404, ""), "API error: Nothing found at this address (HTTP 404)"},
        {"403 without a body", true, ScriptedResponse::text(403, ""), "API error: The server denied access (HTTP 403)"},
        {"an unnamed 4xx", false, ScriptedResponse::text(418, " "), "API error: The server refused the request (HTTP 418)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.respond(c.response);
        const auto outcome =
            c.anthropicClient
                ? outcomeOf(AnthropicLLMService("sk-bad-key", server.url("/v1"), "", AnthropicLLMService::apiVersion).listModels())
                : outcomeOf(OpenAILLMService("sk-bad-key", server.url("/v1"), "").listModels());
        EXPECT_EQ(outcome.errorMessage(), c.expected);
    }
}

// A server that sends the request round in a loop: said in words, after Qt's limit.
TEST(Redirects, ALoopIsSaidInWords)
{
    FakeHttpServer server;
    ScriptedResponse loop = ScriptedResponse::text(302, "");
    loop.headers.push_back({"Location", server.url("/v1/models").toStdString()});
    server.respond(loop);
    const auto outcome = outcomeOf(OpenAIASRService::fetchModels("sk-key", server.url("/v1/audio/transcriptions")));
    EXPECT_EQ(outcome.errorMessage(), "Network error: The server redirected the request in a loop (too many redirects)");
    EXPECT_GT(server.requests().size(), 2u);
}

// A server that echoes the credentials it got (in an error body, or in a body that is not
// JSON, which the parser quotes) never puts the key into a message.
TEST(AnswerHandling, EchoedKeysAreRedacted)
{
    const QString key = QStringLiteral("sk-live-4f9a7c21");
    const std::string echo = "{\"error\":\"rejected Authorization: Bearer " + key.toStdString() + " / x-api-key: "
                             + key.toStdString() + "\"}";
    const std::string notJSON = "\"Bearer " + key.toStdString() + "\x01\"";
    struct Call {
        const char *name;
        std::function<QCoro::Task<QString>(QString)> call; // endpoint base in
    };
    const std::vector<Call> calls = {
        {"transcribe",
         [key](QString base) {
             return rendered(OpenAIASRService(key, OpenAIASRConfig{"whisper-1", base + "/v1/audio/transcriptions", ""})
                                 .transcribe(kSamples));
         }},
        {"speechModels",
         [key](QString base) { return rendered(OpenAIASRService::fetchModels(key, base + "/v1/audio/transcriptions")); }},
        {"openAIComplete", [key](QString base) { return rendered(OpenAILLMService(key, base + "/v1", "m").complete("a")); }},
        {"anthropicModels",
         [key](QString base) {
             return rendered(AnthropicLLMService(key, base + "/v1", "", AnthropicLLMService::apiVersion).listModels());
         }},
    };
    for (const Call &c : calls) {
        for (const ScriptedResponse &response : {ScriptedResponse::json(401, echo), ScriptedResponse::text(200, notJSON)}) {
            FakeHttpServer server;
            server.respond(response);
            const QString message = outcomeOf(c.call(server.url())).errorMessage();
            EXPECT_FALSE(message.isEmpty()) << c.name;
            EXPECT_FALSE(message.contains(QStringLiteral("4f9a7c21"))) << c.name << ": " << message.toStdString();
            if (response.status == 401) {
                EXPECT_TRUE(message.contains(QStringLiteral("x-api-key: [redacted]"))) << c.name << ": " << message.toStdString();
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Requests as sent.

// Headers the transport adds on its own; anything else must come from the client.
bool isTransportHeader(const std::string &name)
{
    static const QStringList names = {"host", "content-length", "connection", "accept-encoding",
                                      "accept-language", "user-agent"};
    return names.contains(QString::fromStdString(name).toLower());
}

std::vector<std::string> clientHeaders(const RecordedRequest &request)
{
    std::vector<std::string> out;
    for (const auto &[name, value] : request.headers)
        if (!isTransportHeader(name))
            out.push_back(name + ": " + value);
    return out;
}

RecordedRequest onlyRequest(const FakeHttpServer &server)
{
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
}

std::string expectedMultipart(const std::string &boundary, const QByteArray &wav, const std::string &model,
                              const std::string &language)
{
    std::string body = "--" + boundary + "\r\n"
                       "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                       "Content-Type: audio/wav\r\n\r\n"
                       + wav.toStdString() + "\r\n"
                       "--" + boundary + "\r\n"
                       "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
                       + model + "\r\n";
    if (!language.empty())
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n" + language + "\r\n";
    return body + "--" + boundary + "--\r\n";
}

struct UploadCase {
    const char *name;
    std::vector<float> samples;
    std::string model;
    std::string language;
};

[[maybe_unused]] void PrintTo(const UploadCase &c, std::ostream *os) { *os << c.name; }

class TranscriptionUpload : public ::testing::TestWithParam<UploadCase> {};

TEST_P(TranscriptionUpload, SendsOneMultipartWAVUpload)
{
    const UploadCase &c = GetParam();
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"text":"ok"})"));
    OpenAIASRService service("sk-test", OpenAIASRConfig{QString::fromStdString(c.model),
                                                        server.url("/v1/audio/transcriptions"),
                                                        QString::fromStdString(c.language)});
    const auto outcome = outcomeOf(service.transcribe(c.samples));
    ASSERT_FALSE(outcome.error) << outcome.errorMessage().toStdString();

    const RecordedRequest request = onlyRequest(server);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/audio/transcriptions");
    const std::vector<std::string> headers = clientHeaders(request);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0], "Authorization: Bearer sk-test");
    const QRegularExpression contentType(
        "^Content-Type: multipart/form-data; boundary=([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$");
    const auto match = contentType.match(QString::fromStdString(headers[1]));
    ASSERT_TRUE(match.hasMatch()) << headers[1];
    const std::string boundary = match.captured(1).toStdString();

    const QByteArray wav = WAVEncoder::encode(c.samples, 16000);
    EXPECT_EQ(wav.size(), 44 + 2 * qsizetype(c.samples.size()));
    EXPECT_EQ(request.body, expectedMultipart(boundary, wav, c.model, c.language));
}

INSTANTIATE_TEST_SUITE_P(Table, TranscriptionUpload,
                         ::testing::Values(UploadCase{"withoutLanguage", {0.0f, 0.25f, -1.0f}, "whisper-1", ""},
                                           UploadCase{"withLanguage", {0.5f}, "gpt-4o-transcribe", "en"},
                                           UploadCase{"emptyRecordingAndModel", {}, "", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TranscriptionUpload, EveryRequestHasItsOwnBoundary)
{
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"text":"ok"})"));
    OpenAIASRService service("sk", OpenAIASRConfig{"whisper-1", server.url("/t"), ""});
    ASSERT_FALSE(outcomeOf(service.transcribe({0.1f})).error);
    ASSERT_FALSE(outcomeOf(service.transcribe({0.1f})).error);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].header("Content-Type"), requests[1].header("Content-Type"));
    for (const auto &r : requests) {
        const std::string b = r.header("Content-Type").substr(r.header("Content-Type").find('=') + 1);
        EXPECT_EQ(r.body.rfind("--" + b + "\r\n", 0), 0u);
    }
}

TEST(TranscriptionUpload, ServiceMayBeDroppedWhileTheUploadRuns)
{
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"text":"kept"})"));
    auto service = std::make_unique<OpenAIASRService>("sk", OpenAIASRConfig{"m", server.url("/t"), ""});
    QCoro::Task<QString> task = service->transcribe({0.2f});
    service.reset();
    const auto outcome = outcomeOf(std::move(task));
    EXPECT_EQ(outcome.value.value_or("<error>"), "kept");
}

struct ListingURLCase {
    const char *name;
    std::string endpointPath;
    std::string listedAt;
};

[[maybe_unused]] void PrintTo(const ListingURLCase &c, std::ostream *os) { *os << c.name; }

class SpeechModelListingURL : public ::testing::TestWithParam<ListingURLCase> {};

TEST_P(SpeechModelListingURL, ListsTwoComponentsUp)
{
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"data":[]})"));
    const auto outcome = outcomeOf(OpenAIASRService::fetchModels("sk-list", server.url(GetParam().endpointPath)));
    ASSERT_FALSE(outcome.error) << outcome.errorMessage().toStdString();
    EXPECT_TRUE(outcome.value->isEmpty());
    const RecordedRequest request = onlyRequest(server);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, GetParam().listedAt);
    EXPECT_EQ(clientHeaders(request), std::vector<std::string>{"Authorization: Bearer sk-list"});
    EXPECT_TRUE(request.body.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SpeechModelListingURL,
                         ::testing::Values(ListingURLCase{"standard", "/v1/audio/transcriptions", "/v1/models"},
                                           ListingURLCase{"anyComponents", "/api/x/y", "/api/models"},
                                           ListingURLCase{"trailingSlash", "/v1/audio/transcriptions/", "/v1/models"},
                                           ListingURLCase{"shortPath", "/t", "/models"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ChatRequestCase {
    const char *name;
    std::function<QCoro::Task<QString>(QString endpoint)> call;
    std::string endpointPath;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    nlohmann::json body; // null: no body
};

[[maybe_unused]] void PrintTo(const ChatRequestCase &c, std::ostream *os) { *os << c.name; }

class ChatRequests : public ::testing::TestWithParam<ChatRequestCase> {};

TEST_P(ChatRequests, AreSentExactly)
{
    const ChatRequestCase &c = GetParam();
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"data":[],"choices":[],"content":[{"type":"text","text":""}]})"));
    const auto outcome = outcomeOf(c.call(server.url(c.endpointPath)));
    ASSERT_FALSE(outcome.error) << outcome.errorMessage().toStdString();
    const RecordedRequest request = onlyRequest(server);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(clientHeaders(request), c.headers);
    if (c.body.is_null())
        EXPECT_TRUE(request.body.empty());
    else
        EXPECT_EQ(nlohmann::json::parse(request.body), c.body);
}

const QString kVersion = AnthropicLLMService::apiVersion;

INSTANTIATE_TEST_SUITE_P(
    Table, ChatRequests,
    ::testing::Values(
        ChatRequestCase{"openAIModels",
                        [](QString e) { return rendered(OpenAILLMService("sk-o", e, "").listModels()); }, "/v1", "GET",
                        "/v1/models", {"Authorization: Bearer sk-o"}, nullptr},
        ChatRequestCase{"openAIModelsEmptyKeyTrailingSlash",
                        [](QString e) { return rendered(OpenAILLMService("", e, "").listModels()); }, "/v1/", "GET",
                        "/v1//models", {"Authorization: Bearer "}, nullptr},
        ChatRequestCase{"openAIComplete",
                        [](QString e) { return rendered(OpenAILLMService("sk-o", e, "m").complete("abc")); }, "/v1",
                        "POST", "/v1/chat/completions", {"Authorization: Bearer sk-o", "Content-Type: application/json"},
                        {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "abc"}}}}}},
        ChatRequestCase{"openAICompleteEmptyModel",
                        [](QString e) { return rendered(OpenAILLMService("k", e, "").complete("x\n\"y\" \xC3\xA9")); },
                        "/v1", "POST", "/v1/chat/completions", {"Authorization: Bearer k", "Content-Type: application/json"},
                        {{"model", ""}, {"messages", {{{"role", "user"}, {"content", "x\n\"y\" \xC3\xA9"}}}}}},
        ChatRequestCase{"anthropicModels",
                        [](QString e) { return rendered(AnthropicLLMService("sk-a", e, "", kVersion).listModels()); },
                        "/v1", "GET", "/v1/models", {"x-api-key: sk-a", "anthropic-version: 2023-06-01"}, nullptr},
        ChatRequestCase{"anthropicComplete",
                        [](QString e) { return rendered(AnthropicLLMService("sk-a", e, "m", kVersion).complete("abc")); },
                        "/v1", "POST", "/v1/messages",
                        {"x-api-key: sk-a", "anthropic-version: 2023-06-01", "Content-Type: application/json"},
                        {{"model", "m"}, {"max_tokens", 1024}, {"messages", {{{"role", "user"}, {"content", "abc"}}}}}},
        ChatRequestCase{"anthropicTrailingSlash",
                        [](QString e) { return rendered(AnthropicLLMService("k", e, "m", kVersion).complete("abc")); },
                        "/v1/", "POST", "/v1//messages",
                        {"x-api-key: k", "anthropic-version: 2023-06-01", "Content-Type: application/json"},
                        {{"model", "m"}, {"max_tokens", 1024}, {"messages", {{{"role", "user"}, {"content", "abc"}}}}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Anthropic's max_tokens leaves room for a reply as long as the prompt: 1024 for short
// prompts, more for a long dictation, never over 4096.
TEST(AnthropicMaxTokens, FollowThePromptsLength)
{
    EXPECT_EQ(AnthropicLLMService::maxTokens("abc"), 1024);
    const QString thousandWords = QStringList(4, test::longDictation(false)).join(' ') + ' '
                                  + test::longDictation(false).section(' ', 0, 99);
    ASSERT_EQ(thousandWords.split(' ').size(), 1300);
    const qint64 tokens = AnthropicLLMService::maxTokens(thousandWords);
    EXPECT_GT(tokens, 1300 * 4 / 3) << "a word is some 4/3 tokens";
    EXPECT_LE(tokens, 4096);
    EXPECT_EQ(AnthropicLLMService::maxTokens(QStringList(20, thousandWords).join(' ')), 4096);
}

// ---------------------------------------------------------------------------------------
// Each client's decoding of a 200 answer.

struct DecodingCase {
    const char *name;
    std::function<QCoro::Task<QString>(QString endpoint)> call;
    std::string body;
    QString expected;        // the rendered result, when no error is expected
    QString expectedError;   // else the start of the error message
};

[[maybe_unused]] void PrintTo(const DecodingCase &c, std::ostream *os) { *os << c.name; }

class AnswerDecoding : public ::testing::TestWithParam<DecodingCase> {};

TEST_P(AnswerDecoding, FollowsTheWireFormat)
{
    const DecodingCase &c = GetParam();
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, c.body));
    const auto outcome = outcomeOf(c.call(server.url("/v1")));
    if (c.expectedError.isEmpty()) {
        ASSERT_FALSE(outcome.error) << outcome.errorMessage().toStdString();
        EXPECT_EQ(*outcome.value, c.expected);
    } else {
        ASSERT_TRUE(outcome.error) << outcome.value->toStdString();
        EXPECT_TRUE(outcome.errorMessage().startsWith(c.expectedError)) << outcome.errorMessage().toStdString();
    }
}

auto speechModels = [](QString e) { return rendered(OpenAIASRService::fetchModels("k", e + "/audio/transcriptions")); };
auto openAIModels = [](QString e) { return rendered(OpenAILLMService("k", e, "").listModels()); };
auto openAIComplete = [](QString e) { return rendered(OpenAILLMService("k", e, "m").complete("p")); };
auto anthropicModels = [](QString e) { return rendered(AnthropicLLMService("k", e, "", kVersion).listModels()); };
auto anthropicComplete = [](QString e) { return rendered(AnthropicLLMService("k", e, "m", kVersion).complete("p")); };
auto transcription = [](QString e) {
    return rendered(OpenAIASRService("k", OpenAIASRConfig{"whisper-1", e + "/audio/transcriptions", ""}).transcribe(kSamples));
};

INSTANTIATE_TEST_SUITE_P(
    Table, AnswerDecoding,
    ::testing::Values(
        DecodingCase{"speechFilterSortAndNames", speechModels,
                     R"({"data":[{"id":"whisper-1"},{"id":"gpt-4o-transcribe"},{"id":"gpt-4o-mini-transcribe"},{"id":"gpt-4o"},{"id":"tts-1"}]})",
                     "gpt-4o-mini-transcribe=GPT-4o Mini Transcribe (Recommended)|gpt-4o-transcribe=GPT-4o Transcribe|"
                     "whisper-1=Whisper-1 (Legacy)", ""},
        DecodingCase{"speechCaseSensitiveWholeIdNames", speechModels,
                     R"({"data":[{"id":"Whisper-2"},{"id":"whisper-1-hd"},{"id":"my-transcript"},{"id":"x-transcribe"}]})",
                     "whisper-1-hd=whisper-1-hd|x-transcribe=x-transcribe", ""},
        DecodingCase{"speechNoMatches", speechModels, R"({"data":[{"id":"dall-e-3"}]})", "", ""},
        DecodingCase{"speechItemWithoutId", speechModels, R"({"data":[{"id":"whisper-1"},{}]})", "",
                     "No value for the key \"id\" at data[1]"},
        DecodingCase{"openAIFilterAndDescendingSort", openAIModels,
                     R"({"data":[{"id":"dall-e-3"},{"id":"gpt-3.5-turbo"},{"id":"gpt-4o"},{"id":"o1"},{"id":"gpt-4o-mini"},{"id":"GPT-4"}]})",
                     "gpt-4o-mini=gpt-4o-mini|gpt-4o=gpt-4o|gpt-3.5-turbo=gpt-3.5-turbo", ""},
        DecodingCase{"openAIEmptyList", openAIModels, R"({"data":[]})", "", ""},
        DecodingCase{"openAINoGptModels", openAIModels, R"({"data":[{"id":"o1"}]})", "", ""},
        DecodingCase{"openAIOneItemWithoutIdFailsAll", openAIModels, R"({"data":[{"id":"gpt-4o"},{"object":"model"}]})",
                     "", "Failed to decode response: No value for the key \"id\""},
        DecodingCase{"openAIEmptyChoices", openAIComplete, R"({"choices":[]})", "", ""},
        DecodingCase{"openAIFirstChoiceUnchanged", openAIComplete,
                     R"({"choices":[{"message":{"role":"assistant","content":"  One.\n"}},{"message":{"role":"assistant","content":"Two."}}]})",
                     "  One.\n", ""},
        DecodingCase{"openAINullContent", openAIComplete,
                     R"({"choices":[{"message":{"role":"assistant","content":null}}]})", "",
                     "Failed to decode response: Expected a string at choices[0].message.content but found null"},
        DecodingCase{"openAICutOffAtTokenLimit", openAIComplete,
                     R"({"choices":[{"message":{"role":"assistant","content":"Half a sen"},"finish_reason":"length"}]})",
                     "", "API error: Reply cut off at the token limit"},
        DecodingCase{"anthropicDisplayNames", anthropicModels,
                     R"({"data":[{"id":"d","display_name":""},{"id":"c","display_name":null},{"id":"b"},{"id":"a","display_name":"A"}]})",
                     "d=|c=c|b=b|a=A", ""},
        DecodingCase{"anthropicDisplayNameOfWrongType", anthropicModels, R"({"data":[{"id":"a","display_name":7}]})",
                     "", "Failed to decode response: Expected a string at data[0].display_name"},
        DecodingCase{"anthropicEmptyList", anthropicModels, R"({"data":[]})", "", ""},
        // The reply is the text of the text blocks, in order; other blocks are skipped.
        DecodingCase{"anthropicTextBlocksJoined", anthropicComplete,
                     R"({"content":[{"type":"text","text":"Hello"},{"type":"text","text":" world"}]})", "Hello world",
                     ""},
        DecodingCase{"anthropicThinkingBeforeText", anthropicComplete,
                     R"({"content":[{"type":"thinking","thinking":"The user wants...","signature":"c2ln"},)"
                     R"({"type":"redacted_thinking","data":"ZW5j"},{"type":"text","text":"Fixed."}],"stop_reason":"end_turn"})",
                     "Fixed.", ""},
        DecodingCase{"anthropicToolUseBetweenTexts", anthropicComplete,
                     R"({"content":[{"type":"text","text":"One "},{"type":"tool_use","id":"t","name":"n","input":{}},)"
                     R"({"type":"text","text":"two."}]})",
                     "One two.", ""},
        DecodingCase{"anthropicOnlyToolUse", anthropicComplete,
                     R"({"content":[{"type":"tool_use","id":"t","name":"n","input":{}}],"stop_reason":"tool_use"})", "",
                     "API error: Reply holds no text"},
        DecodingCase{"anthropicTextOfOtherTypeIsNoReply", anthropicComplete,
                     R"({"content":[{"type":"other","text":"Hi"}]})", "", "API error: Reply holds no text"},
        DecodingCase{"anthropicEmptyContent", anthropicComplete, R"({"content":[]})", "",
                     "API error: Reply holds no text"},
        DecodingCase{"anthropicTextBlockWithoutTextFailsAll", anthropicComplete,
                     R"({"content":[{"type":"tool_use","id":"t","input":{}},{"type":"text"}]})", "",
                     "Failed to decode response: No value for the key \"text\" at content[1]"},
        DecodingCase{"anthropicBlockWithoutType", anthropicComplete, R"({"content":[{"text":"Hi"}]})", "",
                     "Failed to decode response: No value for the key \"type\" at content[0]"},
        DecodingCase{"anthropicThinkingCutOffAtTokenLimit", anthropicComplete,
                     R"({"content":[{"type":"thinking","thinking":"Long","signature":"c2ln"}],"stop_reason":"max_tokens"})",
                     "", "API error: Reply cut off at the token limit"},
        DecodingCase{"anthropicCutOffAtTokenLimit", anthropicComplete,
                     R"({"content":[{"type":"text","text":"Half a sen"}],"stop_reason":"max_tokens"})", "",
                     "API error: Reply cut off at the token limit"},
        // Bytes that are not UTF-8 in an answer's text read as U+FFFD; the rest of the text stays.
        DecodingCase{"transcriptWithABadByte", transcription, "{\"text\":\"caf\xE9 au lait\"}",
                     QStringLiteral("caf\uFFFD au lait"), ""},
        DecodingCase{"transcriptCutInsideACharacter", transcription, "{\"text\":\"na\xC3\"}",
                     QStringLiteral("na\uFFFD"), ""},
        DecodingCase{"openAIReplyWithABadByte", openAIComplete,
                     "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"\xFFOk.\"}}]}",
                     QStringLiteral("\uFFFDOk."), ""},
        DecodingCase{"anthropicReplyWithABadByte", anthropicComplete,
                     "{\"content\":[{\"type\":\"text\",\"text\":\"Ok\xED\xA0\x80.\"}]}",
                     QStringLiteral("Ok\uFFFD\uFFFD\uFFFD."), ""},
        // A body that is not JSON is described in the reader's words, with where it stops.
        DecodingCase{"speechNotJSONSaysWhere", speechModels, "{\"data\": x}", "",
                     "The server's answer is not valid JSON (line 1, column 10)"},
        DecodingCase{"anthropicNotJSONSaysLineAndColumn", anthropicModels, "{\n\"data\": x}", "",
                     "Failed to decode response: The server's answer is not valid JSON (line 2, column 9)"},
        // Found by fuzzing: a number beyond double range is a decoding error, not a crash.
        DecodingCase{"speechNumberBeyondDouble", speechModels, R"({"data":[],"created":1e400})", "",
                     "The server's answer is not valid JSON (a number out of range)"},
        DecodingCase{"openAINumberBeyondDouble", openAIComplete, R"({"choices":[],"created":1e400})", "",
                     "Failed to decode response: The server's answer is not valid JSON"},
        DecodingCase{"anthropicNumberBeyondDouble", anthropicModels, R"({"data":[],"x":-1e400})", "",
                     "Failed to decode response: The server's answer is not valid JSON"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The shared manager lives on the main thread, whoever calls.

TEST(SharedNetworkManager, RequestsWaitSixtySecondsAndHaveTheirRedirectsChecked)
{
    const QNetworkRequest request = makeVendorRequest(QUrl("https://api.example.invalid/v1/models"));
    EXPECT_EQ(request.transferTimeout(), 60000);
    EXPECT_EQ(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
              int(QNetworkRequest::UserVerifiedRedirectPolicy));
    EXPECT_EQ(sharedNetworkAccessManager(), sharedNetworkAccessManager());
}

TEST(SharedNetworkManager, CallFromAnotherThreadIsServedOnTheMainThread)
{
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(200, R"({"data":[{"id":"gpt-4o"}]})"));
    std::optional<QCoro::Task<QString>> task;
    std::thread caller([&] { task.emplace(rendered(OpenAILLMService("sk", server.url("/v1"), "").listModels())); });
    caller.join();
    const auto outcome = outcomeOf(std::move(*task));
    EXPECT_EQ(outcome.value.value_or(outcome.errorMessage()), "gpt-4o=gpt-4o");
    EXPECT_EQ(sharedNetworkAccessManager()->thread(), QCoreApplication::instance()->thread());
}

// ---------------------------------------------------------------------------------------
// Redirects: a key never follows a redirect to another origin, except up from http to https
// on the same host.

TEST(Redirects, FollowedOnlyWithinTheOriginOrUpToHttpsOnTheSameHost)
{
    const struct {
        const char *from;
        const char *to;
        bool followed;
    } cases[] = {
        {"http://api.test/v1/models", "http://api.test/v2/models", true},
        {"https://api.test/v1", "https://api.test:443/v2", true},
        {"http://api.test/v1", "https://api.test/v1", true},
        {"http://api.test:80/v1", "https://api.test:443/v1", true},
        {"http://api.test:8080/v1", "https://api.test:8080/v1", true},
        {"http://api.test:8080/v1", "https://api.test/v1", false},
        {"http://api.test/v1", "https://api.test:8443/v1", false},
        {"http://api.test/v1", "https://other.test/v1", false},
        {"http://api.test/v1", "http://api.test:81/v1", false},
        {"https://api.test/v1", "http://api.test/v1", false},
        {"https://api.test/v1", "https://other.test/v1", false},
        {"http://api.test/v1", "ftp://api.test/v1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isFollowedRedirect(QUrl(c.from), QUrl(c.to)), c.followed) << c.from << " -> " << c.to;
}

// Trusts the identity's certificate for the requests made while alive.
class TrustedIdentity {
public:
    explicit TrustedIdentity(const test::SelfSignedIdentity &identity)
        : m_previous(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration trusting = m_previous;
        trusting.addCaCertificate(QSslCertificate(QByteArray::fromStdString(identity.certificatePem())));
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    ~TrustedIdentity() { QSslConfiguration::setDefaultConfiguration(m_previous); }

private:
    QSslConfiguration m_previous;
};

TEST(Redirects, UpToHttpsOnTheSamePortIsFollowedWithTheKey)
{
    const test::SelfSignedIdentity identity;
    const TrustedIdentity trusted(identity);
    FakeHttpServer server;
    server.acceptTLS(identity.certificatePem(), identity.keyPem());
    ScriptedResponse moved = ScriptedResponse::text(301, "");
    moved.headers.push_back({"Location", server.tlsURL("/v1/models").toStdString()});
    server.respondInOrder({moved, ScriptedResponse::json(200, R"({"data":[{"id":"gpt-4o"}]})")});

    const auto outcome = outcomeOf(rendered(OpenAILLMService("sk-secret", server.url("/v1"), "").listModels()));
    EXPECT_EQ(outcome.value.value_or(outcome.errorMessage()), "gpt-4o=gpt-4o");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].overTLS);
    EXPECT_TRUE(requests[1].overTLS);
    EXPECT_EQ(requests[1].target, "/v1/models");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-secret");
}

TEST(Redirects, UpToHttpsOnAnotherPortIsNotFollowed)
{
    FakeHttpServer server;
    ScriptedResponse moved = ScriptedResponse::text(301, "");
    const int port = test::closedPort();
    moved.headers.push_back({"Location", QStringLiteral("https://127.0.0.1:%1/v1/models").arg(port).toStdString()});
    server.respond(moved);
    const auto outcome = outcomeOf(OpenAILLMService("sk-secret", server.url("/v1"), "").listModels());
    EXPECT_EQ(outcome.errorMessage(), QStringLiteral("API error: The server redirected the request to https://127.0.0.1:%1, "
                                                     "where the API key is not sent (HTTP 301)")
                                          .arg(port));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Redirects, AreFollowedWithinTheSameOrigin)
{
    FakeHttpServer server;
    ScriptedResponse moved = ScriptedResponse::text(307, "");
    moved.headers.push_back({"Location", server.url("/v2/models").toStdString()});
    server.respondInOrder({moved, ScriptedResponse::json(200, R"({"data":[{"id":"gpt-4o"}]})")});
    const auto outcome = outcomeOf(rendered(OpenAILLMService("sk", server.url("/v1"), "").listModels()));
    EXPECT_EQ(outcome.value.value_or("<error>"), "gpt-4o=gpt-4o");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/v2/models");
}

TEST(Redirects, ToAnotherOriginAreNotFollowed)
{
    FakeHttpServer server;
    FakeHttpServer elsewhere;
    ScriptedResponse moved = ScriptedResponse::text(307, "moved");
    moved.headers.push_back({"Location", elsewhere.url("/v1/models").toStdString()});
    server.respond(moved);
    const auto outcome = outcomeOf(AnthropicLLMService("sk-secret", server.url("/v1"), "", kVersion).listModels());
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.errorAs<RemoteLLMServiceError>());
    // Qt stops at the refused redirect without reading its body.
    EXPECT_EQ(outcome.errorMessage(), "API error: The server redirected the request to " + elsewhere.url()
                                          + ", where the API key is not sent (HTTP 307)");
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace
} // namespace quillmere
