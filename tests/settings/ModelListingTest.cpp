// When the sheets may send an API key to list models (complete https endpoints, plain http
// only on loopback, after a pause or the endpoint's end of editing), and that only the
// newest listing's outcome counts.
#include "settings/ModelListing.h"
#include "UiTestSupport.h"

#include <QCoro/QCoroSignal>
#include <gtest/gtest.h>

#include <map>

using namespace quillmere;
using namespace quillmere::test;

TEST(ListableEndpoint, OnlyCompleteHostsAndHttpOnlyOnLoopback)
{
    // The map sorts its rows by endpoint and keeps only the first of two equal keys, so a repeated
    // endpoint with another verdict would be dropped silently.
    const std::map<QString, bool> cases = {
        {"https://api.openai.com/v1", true},
        {"https://api.openai.com/v1/audio/transcriptions", true},
        {"https://api.example.co", true},
        {"https://models.internal.example:8443/v1", true},
        {"https://10.0.0.7/v1", true},
        {"https://[2001:db8::1]/v1", true},
        {"http://127.0.0.1:8080/v1", true},
        {"http://localhost:11434/v1", true},
        {"http://[::1]:9000/v1", true},
        {"HTTPS://API.OPENAI.COM/v1", true},
        // half-typed on the way to "https://api.example.com"
        {"h", false},
        {"https:/", false},
        {"https://", false},
        {"https://a", false},
        {"https://api", false},
        {"https://api.", false},
        {"https://api.example.c", false},
        {"https://api.example.com:", false},
        {"https://10.0.0", false},
        {"https://10.0.0.", false},
        {"http://127.1/v1", false},
        {"https://[2001:db8:", false},
        // not https, or not loopback over plain http
        {"http://api.openai.com/v1", false},
        {"http://10.0.0.7/v1", false},
        {"ftp://api.openai.com/v1", false},
        {"api.openai.com/v1", false},
        {"https://user:pw@api.openai.com/v1", false},
        {"https://api.openai.com:99999/v1", false},
        {"https://-bad-.example.com", false},
        {"", false},
    };
    // EXPECT lets the loop go on after a wrong row, and the streamed endpoint tells which row it
    // was.
    for (const auto &[endpoint, listable] : cases)
        EXPECT_EQ(isListableEndpoint(endpoint), listable) << endpoint.toStdString();
}

namespace {

// A lister whose answers the test releases one by one, in any order.
struct ScriptedLister {
    // The shared pointers let the copy held by a waiting coroutine and the one in calls reach the
    // same gate, answer and error.
    struct Call {
        QString key;
        QString endpoint;
        std::shared_ptr<QObject> gate = std::make_shared<QObject>();
        std::shared_ptr<std::optional<QList<RemoteModelEntry>>> answer =
            std::make_shared<std::optional<QList<RemoteModelEntry>>>();
        std::shared_ptr<QString> error = std::make_shared<QString>();
    };
    std::vector<Call> calls;

    // Takes the call by value so that the coroutine frame owns it: a reference into calls would
    // dangle once a later push_back moves the vector's elements.
    static QCoro::Task<QList<RemoteModelEntry>> wait(Call call)
    {
        // The signal comes only when the name really changes, so a gate opens once: a second
        // setObjectName("go") on it would wake nobody.
        auto released = qCoro(call.gate.get(), &QObject::objectNameChanged);
        co_await released;
        // An answer left unset means failure. An empty list set by succeed() still counts as a
        // value and ends the listing normally.
        if (!call.answer->has_value())
            throw std::runtime_error(call.error->toStdString());
        co_return **call.answer;
    }
    // The returned function keeps a pointer to this object, so the script has to outlive the
    // listing; the tests declare it first for that reason.
    ModelListing::Lister lister()
    {
        return [this](QString key, QString endpoint) {
            // The call is recorded before the wait starts, so a test can count it and read its key
            // while it is still unanswered.
            calls.push_back({key, endpoint});
            return wait(calls.back());
        };
    }
    void succeed(std::size_t i, QList<RemoteModelEntry> models)
    {
        *calls.at(i).answer = std::move(models);
        // The answer has to be stored before the gate opens, because wait() reads it as soon as it
        // resumes and would throw on an unset one.
        calls.at(i).gate->setObjectName(QStringLiteral("go"));
        settle(5);
    }
    void fail(std::size_t i, const QString &message)
    {
        *calls.at(i).error = message;
        calls.at(i).gate->setObjectName(QStringLiteral("go"));
        settle(5);
    }
};

// Plain http to loopback counts as listable, so the endpoint never stands in the way; the scripted
// lister contacts nothing.
const QString kEndpoint = QStringLiteral("http://127.0.0.1:1/v1");

} // namespace

TEST(ModelListing, TypingStartsOneListingAfterThePause)
{
    ScriptedLister script;
    ModelListing listing(script.lister());
    // Four changes follow each other without a wait between them, so the one listing must carry
    // the last key, "sk-1".
    for (const QString key : {"s", "sk", "sk-", "sk-1"})
        listing.fieldsChanged(key, kEndpoint);
    EXPECT_TRUE(script.calls.empty()) << "nothing while typing";
    EXPECT_TRUE(listing.isListingDue());
    EXPECT_FALSE(listing.isLoading());
    // Stops the test if no call came, since calls[0] is read below.
    ASSERT_TRUE(waitUntil([&] { return !script.calls.empty(); }, std::chrono::seconds(2)));
    ASSERT_EQ(script.calls.size(), 1u);
    EXPECT_EQ(script.calls[0].key, QStringLiteral("sk-1"));
    EXPECT_TRUE(listing.isLoading());
    script.succeed(0, {{"m1", "Model 1"}});
    EXPECT_FALSE(listing.isLoading());
    EXPECT_EQ(listing.models(), (QList<RemoteModelEntry>{{"m1", "Model 1"}}));
}

TEST(ModelListing, EndOfEditingListsAtOnceAndOnlyWhenSomethingChanged)
{
    ScriptedLister script;
    ModelListing listing(script.lister());
    listing.editingFinished();
    EXPECT_TRUE(script.calls.empty()) << "nothing changed, nothing to list";
    listing.fieldsChanged(QStringLiteral("sk"), kEndpoint);
    listing.editingFinished();
    ASSERT_EQ(script.calls.size(), 1u);
    // The fields are the same as at the first end of editing, so the count stays at 1 although
    // that listing is still unanswered.
    listing.editingFinished();
    EXPECT_EQ(script.calls.size(), 1u);
}

TEST(ModelListing, AnOlderAnswerNeverOverwritesANewerOne)
{
    ScriptedLister script;
    ModelListing listing(script.lister());
    // This becomes call 0 and the changed key below call 1; succeed() and fail() name the calls by
    // this order.
    listing.listNow(QStringLiteral("old"), kEndpoint);
    listing.fieldsChanged(QStringLiteral("new"), kEndpoint);
    listing.editingFinished();
    ASSERT_EQ(script.calls.size(), 2u);

    script.succeed(1, {{"fresh", "Fresh"}});
    EXPECT_FALSE(listing.isLoading());
    script.fail(0, QStringLiteral("API error: old key"));
    EXPECT_EQ(listing.models(), (QList<RemoteModelEntry>{{"fresh", "Fresh"}})) << "the late failure is dropped";
    EXPECT_EQ(listing.error(), std::nullopt);

    // The same in the other order: the newest one decides, and loading lasts until it ends.
    listing.listNow(QStringLiteral("a"), kEndpoint);
    // Calls 2 and 3 overlap here. The older one succeeds first and must change neither the models
    // nor the loading state; the failure of call 3 then empties the list and sets the error.
    listing.listNow(QStringLiteral("b"), kEndpoint);
    script.succeed(2, {{"stale", "Stale"}});
    EXPECT_TRUE(listing.isLoading()) << "the newest listing still runs";
    EXPECT_EQ(listing.models(), (QList<RemoteModelEntry>{{"fresh", "Fresh"}}));
    script.fail(3, QStringLiteral("Network error: refused"));
    EXPECT_FALSE(listing.isLoading());
    EXPECT_TRUE(listing.models().isEmpty());
    EXPECT_EQ(listing.error(), QStringLiteral("Network error: refused"));
}

TEST(ModelListing, EmptyKeyOrUnlistableEndpointEmptiesTheListAndKeepsTheCaption)
{
    ScriptedLister script;
    ModelListing listing(script.lister());
    listing.listNow(QStringLiteral("sk"), kEndpoint);
    script.fail(0, QStringLiteral("API error: bad key"));
    // A successful listing fills the list first, otherwise the check that an empty key empties it
    // would prove nothing.
    listing.listNow(QStringLiteral("sk2"), kEndpoint);
    script.succeed(1, {{"m", "M"}});
    ASSERT_FALSE(listing.models().isEmpty());

    listing.fieldsChanged(QString(), kEndpoint);
    EXPECT_TRUE(listing.models().isEmpty());
    EXPECT_FALSE(listing.isListingDue());
    listing.listNow(QStringLiteral("sk3"), kEndpoint);
    script.fail(2, QStringLiteral("API error: again"));
    // The key is good and only the endpoint is half-typed, so the endpoint alone has to hold the
    // listing back.
    listing.fieldsChanged(QStringLiteral("sk3"), QStringLiteral("https://api."));
    EXPECT_EQ(listing.error(), QStringLiteral("API error: again")) << "the caption stays";
    EXPECT_FALSE(listing.isListingDue());
    // Waits 100 ms beyond the pause, so that a listing wrongly left due would have started by now.
    // The three calls are those for "sk", "sk2" and "sk3".
    settle(ModelListing::pauseMilliseconds + 100);
    EXPECT_EQ(script.calls.size(), 3u) << "no key goes to a half-typed endpoint";
}

TEST(ModelListing, WithoutListerNothingIsListed)
{
    // The braces matter: with round brackets the line would declare a function instead of an
    // object.
    ModelListing listing{ModelListing::Lister()};
    listing.listNow(QStringLiteral("sk"), kEndpoint);
    EXPECT_EQ(listing.listingsStarted(), 0);
    EXPECT_FALSE(listing.isLoading());
}
