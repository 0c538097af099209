// When the sheets may send an API key to list models (complete https or http endpoints, after
// a pause or the endpoint's end of editing), what they say when they may not yet, and that
// only the newest listing's outcome counts.
#include "providers/ModelListing.h"
#include "support/async.h"

#include "support/Gate.h"
#include <QSignalSpy>
#include <QCoro/QCoroSignal>
#include <gtest/gtest.h>

#include <map>

using namespace quillmere;
using namespace quillmere::test;

// Runs each endpoint through both functions, which have to agree: no problem text means listable.
TEST(ListableEndpoint, CompleteHostsOverHttpsOrHttpAndWhyNotOtherwise)
{
    const QString host = QStringLiteral("Enter the whole host name to load models");
    const QString port = QStringLiteral("Enter a port from 1 to 65535 to load models");
    const QString scheme = QStringLiteral("Start the endpoint with https:// or http://");
    const std::map<QString, std::optional<QString>> cases = {
        {"https://api.openai.com/v1", std::nullopt},
        {"https://api.openai.com/v1/audio/transcriptions", std::nullopt},
        {"https://api.example.co", std::nullopt},
        {"https://models.internal.example:8443/v1", std::nullopt},
        {"https://10.0.0.7/v1", std::nullopt},
        {"https://[2001:db8::1]/v1", std::nullopt},
        {"HTTPS://API.OPENAI.COM/v1", std::nullopt},
        // plain http: loopback, and servers on the user's own network
        {"http://127.0.0.1:8080/v1", std::nullopt},
        {"http://localhost:11434/v1", std::nullopt},
        {"http://[::1]:9000/v1", std::nullopt},
        {"http://studio-box.lan:11434/v1", std::nullopt},
        {"http://192.168.1.20:11434/v1", std::nullopt},
        {"http://[fd00::20]:8000/v1", std::nullopt},
        // half-typed on the way to "https://api.example.com" or a LAN server
        {"", QStringLiteral("Enter the endpoint to load models")},
        {"h", scheme},
        {"https:/", scheme},
        {"https://", host},
        {"https://a", host},
        {"https://api", host},
        {"https://api.", host},
        {"https://api.example.c", host},
        {"https://api.example.com:", port},
        {"http://studio-box", host},
        {"https://10.0.0", host},
        {"https://10.0.0.", host},
        {"http://127.1/v1", host},
        {"https://[2001:db8:", host},
        // never
        {"ftp://api.openai.com/v1", scheme},
        {"api.openai.com/v1", scheme},
        {"https://user:pw@api.openai.com/v1", QStringLiteral("Leave user name and password out of the endpoint")},
        {"https://api.openai.com:99999/v1", port},
        {"https://api.openai.com:0/v1", port},
        {"https://-bad-.example.com", host},
        {"https://api example.com/v1", host},
    };
    for (const auto &[endpoint, problem] : cases) {
        EXPECT_EQ(endpointListingProblem(endpoint), problem) << endpoint.toStdString();
        EXPECT_EQ(isListableEndpoint(endpoint), !problem.has_value()) << endpoint.toStdString();
    }
}

TEST(ListableEndpoint, LoopbackHostsForTheTestHook)
{
    for (const char *host : {"localhost", "LOCALHOST", "127.0.0.1", "127.0.0.2", "::1"})
        EXPECT_TRUE(isLoopbackHost(QString::fromLatin1(host))) << host;
    // Servers on the local network are listable over http yet are not loopback.
    // "localhost.example.com" catches a check that compares just the start of the name.
    for (const char *host : {"", "studio-box.lan", "10.0.0.1", "192.168.1.20", "fd00::20", "localhost.example.com"})
        EXPECT_FALSE(isLoopbackHost(QString::fromLatin1(host))) << host;
}

namespace {

// A lister whose answers the test releases one by one, in any order.
struct ScriptedLister {
    // One request to the lister. The outcome sits behind shared pointers because the running
    // coroutine holds its own copy of the Call: what the test writes through the vector's element
    // reaches that copy.
    struct Call {
        QString key;
        QString endpoint;
        std::shared_ptr<Gate> gate = std::make_shared<Gate>();
        // Still without a value when the gate opens means the call fails with the text in error.
        std::shared_ptr<std::optional<QList<RemoteModelEntry>>> answer =
            std::make_shared<std::optional<QList<RemoteModelEntry>>>();
        std::shared_ptr<QString> error = std::make_shared<QString>();
        std::shared_ptr<bool> ended = std::make_shared<bool>(false);
    };
    // In order of starting, so an index names a listing: 0 is the first one started.
    std::vector<Call> calls;

    // Takes the Call by value, so it lives in the coroutine's frame. A reference into calls would
    // dangle once a later push_back moves the elements.
    static QCoro::Task<QList<RemoteModelEntry>> wait(Call call)
    {
        auto released = call.gate->wait();
        co_await released;
        // The listing takes the outcome as this returns, before the test looks again.
        *call.ended = true;
        // Comes after ended is set, so that fail() also sees the call end instead of waiting in
        // vain.
        if (!call.answer->has_value())
            throw std::runtime_error(call.error->toStdString());
        co_return **call.answer;
    }
    // The function captures this, so the script has to outlive the listing; the tests declare it
    // first. The call is recorded before the coroutine starts, which lets a test check
    // calls.size() right after an action.
    ModelListing::Lister lister()
    {
        return [this](QString key, QString endpoint) {
            calls.push_back({key, endpoint});
            return wait(calls.back());
        };
    }
    // The answer has to be stored before the gate opens, since the coroutine reads it once
    // released. The ASSERT leaves this helper and not the calling test, which goes on.
    void succeed(std::size_t i, QList<RemoteModelEntry> models)
    {
        *calls.at(i).answer = std::move(models);
        calls.at(i).gate->open();
        ASSERT_TRUE(waitUntil([&] { return *calls.at(i).ended; }));
    }
    void fail(std::size_t i, const QString &message)
    {
        *calls.at(i).error = message;
        calls.at(i).gate->open();
        ASSERT_TRUE(waitUntil([&] { return *calls.at(i).ended; }));
    }
};

// Passes the listable check as plain http on loopback. Nothing connects to it, as the scripted
// lister makes no request.
const QString kEndpoint = QStringLiteral("http://127.0.0.1:1/v1");

} // namespace

TEST(ModelListing, TypingStartsOneListingAfterThePause)
{
    ScriptedLister script;
    ModelListing listing(script.lister());
    listing.useEndpoint(kEndpoint);
    for (const QString key : {"s", "sk", "sk-", "sk-1"})
        listing.keyEdited(key);
    // Four edits in a row, with no wait between them, leave one listing due. It is not loading
    // yet, because the lister has not been called.
    EXPECT_TRUE(script.calls.empty()) << "nothing while typing";
    EXPECT_TRUE(listing.isListingDue());
    EXPECT_FALSE(listing.isLoading());
    ASSERT_TRUE(waitUntil([&] { return !script.calls.empty(); }));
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
    listing.endpointEditingFinished();
    EXPECT_TRUE(script.calls.empty()) << "nothing changed, nothing to list";
    listing.useEndpoint(kEndpoint);
    listing.keyEdited(QStringLiteral("sk"));
    listing.endpointEditingFinished();
    ASSERT_EQ(script.calls.size(), 1u);
    // The first listing is still held at its gate here, so this shows that a running listing for
    // the same key and endpoint is not started again.
    listing.endpointEditingFinished();
    EXPECT_EQ(script.calls.size(), 1u);
}

TEST(ModelListing, AnOlderAnswerNeverOverwritesANewerOne)
{
    ScriptedLister script;
    ModelListing listing(script.lister());
    listing.listNow(QStringLiteral("old"), kEndpoint);
    listing.keyEdited(QStringLiteral("new"));
    listing.endpointEditingFinished();
    ASSERT_EQ(script.calls.size(), 2u);

    // Call 1, with the new key, is answered first. Call 0 fails afterwards and may touch neither
    // the models nor the error.
    script.succeed(1, {{"fresh", "Fresh"}});
    EXPECT_FALSE(listing.isLoading());
    script.fail(0, QStringLiteral("API error: old key"));
    EXPECT_EQ(listing.models(), (QList<RemoteModelEntry>{{"fresh", "Fresh"}})) << "the late failure is dropped";
    EXPECT_EQ(listing.error(), std::nullopt);

    // The same in the other order: the newest one decides, and loading lasts until it ends.
    listing.listNow(QStringLiteral("a"), kEndpoint);
    listing.listNow(QStringLiteral("b"), kEndpoint);
    // Call 2 was overtaken by call 3, so its success is dropped and loading goes on. The earlier
    // "fresh" list stays visible until call 3 ends; its failure then empties the list and sets the
    // error.
    script.succeed(2, {{"stale", "Stale"}});
    EXPECT_TRUE(listing.isLoading()) << "the newest listing still runs";
    EXPECT_EQ(listing.models(), (QList<RemoteModelEntry>{{"fresh", "Fresh"}}));
    script.fail(3, QStringLiteral("Network error: refused"));
    EXPECT_FALSE(listing.isLoading());
    EXPECT_TRUE(listing.models().isEmpty());
    EXPECT_EQ(listing.error(), QStringLiteral("Network error: refused"));
}

TEST(ModelListing, EmptyKeyOrUnlistableEndpointEmptiesTheListAndOnlyAnotherEndpointClearsTheCaption)
{
    ScriptedLister script;
    ModelListing listing(script.lister());
    listing.listNow(QStringLiteral("sk"), kEndpoint);
    script.fail(0, QStringLiteral("API error: bad key"));
    listing.listNow(QStringLiteral("sk2"), kEndpoint);
    script.succeed(1, {{"m", "M"}});
    ASSERT_FALSE(listing.models().isEmpty());

    // Clearing the key empties the list at once, without a call to the lister, and leaves nothing
    // due.
    listing.keyEdited(QString());
    EXPECT_TRUE(listing.models().isEmpty());
    EXPECT_FALSE(listing.isListingDue());
    listing.listNow(QStringLiteral("sk3"), kEndpoint);
    script.fail(2, QStringLiteral("API error: again"));
    // An empty key drops the models but keeps the message, so the user can still read why the last
    // key failed while replacing it.
    listing.keyEdited(QString());
    EXPECT_EQ(listing.error(), QStringLiteral("API error: again")) << "the caption stays while the key is cleared";
    // Sets a usable key first, so that the half-typed endpoint alone is what keeps a listing from
    // being due afterwards.
    listing.keyEdited(QStringLiteral("sk3"));
    listing.endpointEdited(QStringLiteral("https://api."));
    EXPECT_EQ(listing.error(), std::nullopt) << "the caption was the old endpoint's";
    // Nothing is due, so nothing can start later.
    EXPECT_FALSE(listing.isListingDue());
    EXPECT_EQ(script.calls.size(), 3u) << "no key goes to a half-typed endpoint";
}

TEST(ModelListing, AnEndpointChangeListsWhenItsEditingEndsNeverOnAPause)
{
    ScriptedLister script;
    ModelListing listing(script.lister());
    // A short pause keeps the test quick. The paused signal also comes when the pause ends without
    // a listing, so the test can wait for that moment and then check that nothing was sent.
    listing.setPause(std::chrono::milliseconds(10));
    QSignalSpy paused(&listing, &ModelListing::paused);
    // Unlike endpointEdited, useEndpoint sets an endpoint that counts as finished, so the key edit
    // that follows may list after the pause.
    listing.useEndpoint(kEndpoint);
    listing.keyEdited(QStringLiteral("sk"));
    ASSERT_TRUE(paused.wait(5000));
    ASSERT_EQ(script.calls.size(), 1u) << "a key change lists after the pause";
    EXPECT_EQ(script.calls[0].endpoint, kEndpoint);

    // On the way to port 18580, ":1858" looks complete.
    const QString prefix = QStringLiteral("http://127.0.0.1:1858");
    for (qsizetype n = 1; n <= prefix.size(); ++n)
        listing.endpointEdited(prefix.left(n));
    EXPECT_TRUE(listing.isEndpointPending());
    ASSERT_TRUE(paused.wait(5000));
    EXPECT_EQ(script.calls.size(), 1u) << "the pause sends nothing to a half-typed endpoint";
    // The key changes meanwhile: still nothing until the endpoint is finished.
    listing.keyEdited(QStringLiteral("sk2"));
    ASSERT_TRUE(paused.wait(5000));
    EXPECT_EQ(script.calls.size(), 1u);

    // Completes the port to 18580. One listing starts, with the latest key and the whole endpoint,
    // and without waiting for the pause.
    listing.endpointEdited(prefix + QStringLiteral("0/v1"));
    listing.endpointEditingFinished();
    ASSERT_EQ(script.calls.size(), 2u) << "the end of editing lists at once";
    EXPECT_EQ(script.calls[1].endpoint, prefix + QStringLiteral("0/v1"));
    EXPECT_EQ(script.calls[1].key, QStringLiteral("sk2"));
    EXPECT_FALSE(listing.isEndpointPending());
    // From then on the key alone lists after the pause, to that endpoint.
    listing.keyEdited(QStringLiteral("sk3"));
    ASSERT_TRUE(paused.wait(5000));
    ASSERT_EQ(script.calls.size(), 3u);
    EXPECT_EQ(script.calls[2].endpoint, prefix + QStringLiteral("0/v1"));
    // Releases the three held calls, including the two that newer ones overtook, so no coroutine
    // is left waiting at its gate when the test ends.
    for (std::size_t i = 0; i < script.calls.size(); ++i)
        script.succeed(i, {});
}

TEST(ModelListing, WithoutListerNothingIsListed)
{
    // Key and endpoint are both usable here, so the empty lister is the one reason that no listing
    // starts and the loading state stays off.
    ModelListing listing{ModelListing::Lister()};
    listing.listNow(QStringLiteral("sk"), kEndpoint);
    EXPECT_EQ(listing.listingsStarted(), 0);
    EXPECT_FALSE(listing.isLoading());
}
