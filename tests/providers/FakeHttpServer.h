#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the remote clients' tests. It records every
// request byte for byte (method, target, headers in order, body) and answers each one with
// the next scripted response, closing the connection afterwards. Each connection is served
// on a thread of its own (a client may open one it never uses). Given a TLS identity, it
// serves HTTPS on the same port as well.
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace quillmere::test {

struct RecordedRequest {
    std::string method;
    std::string target; // as sent, e.g. "/v1/models"
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent
    std::string body;
    bool overTLS = false;

    // The value of the first header with that name (case-insensitive), or "" when absent.
    std::string header(const std::string &name) const;
    bool hasHeader(const std::string &name) const;
};

struct ScriptedResponse {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // extra headers
    bool neverAnswer = false; // read the request, then hold the connection silently
    // How the answer ends once its bytes are sent: the connection closed, or held open.
    enum class End { close, hold } end = End::close;
    long long contentLength = -1; // the announced length; -1: the body's
    bool announceLength = true;   // false: no Content-Length, the body ends with the connection
    // Sends the answer one byte at a time with this pause before each (0: all at once).
    std::chrono::milliseconds byteInterval{0};

    static ScriptedResponse json(int status, std::string body);
    static ScriptedResponse text(int status, std::string body);
    static ScriptedResponse silent();
    // A 200 status line that announces twice the body, sends the body, then ends as said.
    static ScriptedResponse brokenOff(std::string partialBody, End end);
    // A 200 answer of size bytes of JSON-looking text, with or without its length announced.
    static ScriptedResponse huge(std::size_t size, bool announceLength);
    // A 200 answer that goes out one byte every interval.
    static ScriptedResponse trickle(std::string body, std::chrono::milliseconds interval);
};

class FakeHttpServer {
public:
    FakeHttpServer();
    // On this port of 127.0.0.1; throws std::runtime_error when it is taken.
    explicit FakeHttpServer(int port);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer &) = delete;
    FakeHttpServer &operator=(const FakeHttpServer &) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by path.
    QString url(const std::string &path = {}) const;
    // "https://127.0.0.1:<port>" followed by path.
    QString tlsURL(const std::string &path = {}) const;

    // From now on, connections that open with a TLS handshake are served over TLS with this
    // identity (PEM certificate and private key).
    void acceptTLS(const std::string &certificatePem, const std::string &keyPem);

    // Responses are used in order; the last one repeats once the others are used up.
    void respond(ScriptedResponse response);
    void respondInOrder(std::vector<ScriptedResponse> responses);

    std::vector<RecordedRequest> requests() const;

private:
    void run();
    void serve(int fd);
    ssl_st *startTLS(int fd);
    void hold(int fd, ssl_st *tls);
    ScriptedResponse nextResponse();

    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_workers; // run() only
    mutable std::mutex m_mutex;
    std::deque<ScriptedResponse> m_script;
    ScriptedResponse m_last;
    std::vector<RecordedRequest> m_requests;
    std::vector<std::pair<int, ssl_st *>> m_heldConnections;
    ssl_ctx_st *m_tls = nullptr;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort();

// Two servers whose ports read as one typed on the way to the other: prefix on port P, full
// on port 10 * P + d (1858 on the way to 18580).
struct PrefixPortServers {
    std::unique_ptr<FakeHttpServer> prefix;
    std::unique_ptr<FakeHttpServer> full;
};
PrefixPortServers prefixPortServers();

} // namespace quillmere::test
