// An HTTPS server whose certificate nobody vouches for: the client must refuse the
// connection before any request (and so any API key) reaches it.
#include "providers/OpenAILLMService.h"
#include "providers/SelfSignedIdentity.h"
#include "providers/TaskOutcome.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <thread>

namespace quillmere {
namespace {

using test::SelfSignedIdentity;

TEST(TransportSecurity, UntrustedCertificateIsRefusedBeforeAnyRequest)
{
    SelfSignedIdentity identity;
    ASSERT_TRUE(identity.key && identity.certificate);
    httplib::SSLServer server(identity.certificate, identity.key);
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> handled{0};
    server.Get(".*", [&](const httplib::Request &, httplib::Response &res) {
        ++handled;
        res.set_content(R"({"data":[]})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });

    const QString endpoint = QStringLiteral("https://127.0.0.1:%1/v1").arg(port);
    const auto outcome = test::outcomeOf(OpenAILLMService("sk-secret", endpoint, "").listModels());

    server.stop();
    thread.join();
    const auto error = outcome.errorAs<RemoteLLMServiceError>();
    ASSERT_TRUE(error) << outcome.errorMessage().toStdString();
    EXPECT_EQ(error->kind(), RemoteLLMServiceError::Kind::networkError);
    EXPECT_TRUE(outcome.errorMessage().startsWith("Network error: SSL handshake failed"))
        << outcome.errorMessage().toStdString();
    EXPECT_EQ(handled.load(), 0);
}

} // namespace
} // namespace quillmere
