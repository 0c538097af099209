// The remote correction service over a real chat client and a loopback server: the
// prompt it sends and what it makes of the reply; blank texts on both services.
#include "providers/CorrectionService.h"
#include "providers/FakeHttpServer.h"
#include "providers/ModelFixtures.h"
#include "providers/OpenAILLMService.h"
#include "providers/TaskOutcome.h"

#include <gtest/gtest.h>

#include <ostream>

#include <nlohmann/json.hpp>

namespace quillmere {
namespace {

using test::FakeHttpServer;
using test::outcomeOf;
using test::ScriptedResponse;

TEST(RemoteCorrectionPrompt, WrapsTheTextUnchanged)
{
    const QString prompt = RemoteCorrectionService::prompt(QStringLiteral(" two\nlines "));
    const QString head = QStringLiteral("Fix any grammar, spelling, and punctuation errors in the following text.\n"
                                        "Return only the corrected text without explanations.\n\nText: ");
    // Guards the literal of the test itself against a slip in its blanks or line breaks: 73
    // characters for the first line, 54 for the second with its blank line, and 6 for "Text: ".
    EXPECT_EQ(head.size(), 133);
    // The blank at each end and the inner line break of the text survive, so two blanks follow
    // "Text:".
    EXPECT_EQ(prompt, head + " two\nlines \n\nCorrected:");
}

// An empty finishReason leaves the field out of the reply, and an empty expectedError means that
// the correction must succeed. The content holds the real characters; the JSON library escapes
// them when the reply is written.
struct ReplyCase {
    const char *name;
    QString text;        // what is corrected
    std::string content; // the model's reply (JSON string literal contents)
    std::string finishReason;
    QString expected;      // the corrected text, when it succeeds
    QString expectedError; // else the error message
};

[[maybe_unused]] void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class RemoteCorrectionReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(RemoteCorrectionReply, IsTrimmedOrRefused)
{
    const ReplyCase &c = GetParam();
    // Declared before the service, so it is destroyed after the client that talks to it.
    FakeHttpServer server;
    nlohmann::json choice = {{"message", {{"role", "assistant"}, {"content", c.content}}}};
    if (!c.finishReason.empty())
        choice["finish_reason"] = c.finishReason;
    // The inner braces make an array with the one choice in it.
    server.respond(ScriptedResponse::json(200, nlohmann::json{{"choices", {choice}}}.dump()));

    RemoteCorrectionService service(std::make_unique<OpenAILLMService>("sk", server.url("/v1"), "gpt-4o"));
    const auto outcome = outcomeOf(service.correct(c.text));
    if (c.expectedError.isEmpty()) {
        // Stops the test here, because the next line dereferences the value.
        ASSERT_FALSE(outcome.error) << outcome.errorMessage().toStdString();
        EXPECT_EQ(*outcome.value, c.expected);
    } else {
        ASSERT_TRUE(outcome.error) << outcome.value->toStdString();
        EXPECT_EQ(outcome.errorMessage(), c.expectedError);
    }

    const auto requests = server.requests();
    // The server records a request before it answers, so the list is complete once the outcome is
    // there. Exactly one means that a refused reply is not asked for again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["messages"][0]["content"],
              RemoteCorrectionService::prompt(c.text).toStdString());
}

const QString kEmpty = QStringLiteral("The correction service returned an empty reply");

// This service trims blanks and no more: "Corrected: X." keeps its first word, as taking off
// preambles is the work of reviewCorrection. A reply that ends for "length" fails even though it
// has usable text, so half a sentence never replaces the dictation.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteCorrectionReply,
    ::testing::Values(
        ReplyCase{"trimmedBothEnds", "i has", "  I have.\n", "stop", "I have.", ""},
        ReplyCase{"leadingWordKept", "x", "Corrected: X.", "", "Corrected: X.", ""},
        ReplyCase{"emptyReplyIsAFailure", "some words", "", "stop", "", kEmpty},
        ReplyCase{"blankReplyIsAFailure", "some words", " \n\t ", "stop", "", kEmpty},
        ReplyCase{"cutOffIsAFailure", "a long text", "A long", "length", "",
                  "API error: Reply cut off at the token limit"}),
    [](const auto &info) { return std::string(info.param.name); });

// Silence or a quick tap transcribes to nothing; a small model asked to correct an empty
// "Text:" invents sentences, so a blank text is never sent to either kind of model.
TEST(BlankText, PassesBothServicesUnchangedWithoutAskingAModel)
{
    // The server has an answer ready, so a request sent by mistake would show as the invented
    // sentence and not just as a count.
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(
        200, R"({"choices":[{"message":{"role":"assistant","content":"Invented sentence."}}]})"));
    RemoteCorrectionService remote(std::make_unique<OpenAILLMService>("sk", server.url("/v1"), "gpt-4o"));
    // Shared with the model, which the local service takes over; the test keeps its own handle to
    // read the count afterwards.
    const auto asked = std::make_shared<std::atomic<int>>(0);
    LocalCorrectionService local(
        std::make_shared<LoadedLLMModel>(std::make_unique<test::FixedChatModel>("Invented sentence.", asked)));

    for (const QString &blank : {QString(), QStringLiteral(" "), QStringLiteral(" \n\t \r\n")}) {
        // The casts give both pointers one type, which the braced list needs.
        for (CorrectionService *service : {static_cast<CorrectionService *>(&remote), static_cast<CorrectionService *>(&local)}) {
            const auto outcome = outcomeOf(service->correct(blank));
            ASSERT_FALSE(outcome.error) << outcome.errorMessage().toStdString();
            // Unchanged also means not trimmed: a single blank comes back as a single blank.
            EXPECT_EQ(*outcome.value, blank);
        }
    }
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(asked->load(), 0);

    // Words, even surrounded by blanks, are corrected as ever.
    EXPECT_EQ(outcomeOf(remote.correct(" i has ")).value, QStringLiteral("Invented sentence."));
    EXPECT_EQ(outcomeOf(local.correct(" i has ")).value, QStringLiteral("Invented sentence."));
    // These counts show that the zeros above are real: both counters do move as soon as there are
    // words to correct.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(asked->load(), 1);
}

// The service hands on the client's error with its type and wording. The message joins the
// client's text for status 503 with the server's own "overloaded".
TEST(RemoteCorrection, PassesClientErrorsThrough)
{
    FakeHttpServer server;
    server.respond(ScriptedResponse::json(503, R"({"error":{"message":"overloaded"}})"));
    RemoteCorrectionService service(std::make_unique<OpenAILLMService>("sk", server.url("/v1"), "m"));
    const auto outcome = outcomeOf(service.correct("text"));
    const auto error = outcome.errorAs<RemoteLLMServiceError>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "API error: The server is unavailable for now (HTTP 503): overloaded");
}

} // namespace
} // namespace quillmere
