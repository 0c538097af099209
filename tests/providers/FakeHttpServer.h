#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the remote clients' tests. It records every
// request byte for byte (method, target, headers in order, body) and answers each one with
// the next scripted response, closing the connection afterwards.
#include <QString>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere::test {

struct RecordedRequest {
    std::string method;
    std::string target; // as sent, e.g. "/v1/models"
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent
    std::string body;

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

    static ScriptedResponse json(int status, std::string body);
    static ScriptedResponse text(int status, std::string body);
    static ScriptedResponse silent();
    // A 200 status line that announces twice the body, sends the body, then ends as said.
    static ScriptedResponse brokenOff(std::string partialBody, End end);
};

class FakeHttpServer {
public:
    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer &) = delete;
    FakeHttpServer &operator=(const FakeHttpServer &) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by path.
    QString url(const std::string &path = {}) const;

    // Responses are used in order; the last one repeats once the others are used up.
    void respond(ScriptedResponse response);
    void respondInOrder(std::vector<ScriptedResponse> responses);

    std::vector<RecordedRequest> requests() const;

private:
    void run();
    void serve(int fd);
    ScriptedResponse nextResponse();

    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::deque<ScriptedResponse> m_script;
    ScriptedResponse m_last;
    std::vector<RecordedRequest> m_requests;
    std::vector<int> m_heldConnections;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort();

} // namespace quillmere::test
