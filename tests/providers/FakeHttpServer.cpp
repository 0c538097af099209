#include "providers/FakeHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace quillmere::test {

namespace {

bool equalsIgnoringCase(const std::string &a, const std::string &b)
{
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                  return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
              });
}

int bindLoopback(int &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        throw std::runtime_error("bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

void sendAll(int fd, const std::string &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += std::size_t(n);
    }
}

// Waits up to 10 s for bytes and appends what arrives; false on silence, close or error.
bool receiveMore(int fd, std::string &data)
{
    char buffer[65536];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0)
        return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    data.append(buffer, std::size_t(n));
    return true;
}

// Reads one request; false when the peer closed or sent something unreadable.
bool readRequest(int fd, RecordedRequest &request)
{
    std::string data;
    std::size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
        if (!receiveMore(fd, data))
            return false;
        headerEnd = data.find("\r\n\r\n");
    }

    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t s1 = requestLine.find(' ');
    const std::size_t s2 = requestLine.rfind(' ');
    if (s1 == std::string::npos || s2 == s1)
        return false;
    request.method = requestLine.substr(0, s1);
    request.target = requestLine.substr(s1 + 1, s2 - s1 - 1);

    std::size_t contentLength = 0;
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(pos, end - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(line.substr(0, colon), value);
            if (equalsIgnoringCase(line.substr(0, colon), "Content-Length"))
                contentLength = std::stoul(value);
        }
        pos = end + 2;
    }

    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < contentLength) {
        if (!receiveMore(fd, request.body))
            return false;
    }
    request.body.resize(std::min(request.body.size(), contentLength));
    return true;
}

} // namespace

std::string RecordedRequest::header(const std::string &name) const
{
    for (const auto &[key, value] : headers) {
        if (equalsIgnoringCase(key, name))
            return value;
    }
    return {};
}

bool RecordedRequest::hasHeader(const std::string &name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto &h) { return equalsIgnoringCase(h.first, name); });
}

ScriptedResponse ScriptedResponse::json(int status, std::string body)
{
    return {status, std::move(body), {{"Content-Type", "application/json"}}};
}

ScriptedResponse ScriptedResponse::text(int status, std::string body)
{
    return {status, std::move(body), {{"Content-Type", "text/plain"}}};
}

ScriptedResponse ScriptedResponse::silent()
{
    ScriptedResponse r;
    r.neverAnswer = true;
    return r;
}

ScriptedResponse ScriptedResponse::brokenOff(std::string partialBody, End end)
{
    ScriptedResponse r = json(200, std::move(partialBody));
    r.contentLength = 2 * static_cast<long long>(r.body.size());
    r.end = end;
    return r;
}

FakeHttpServer::FakeHttpServer()
{
    m_listenFd = bindLoopback(m_port);
    if (::listen(m_listenFd, 16) != 0)
        throw std::runtime_error("listen failed");
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_last = ScriptedResponse::json(200, "{}");
    m_thread = std::thread([this] { run(); });
}

FakeHttpServer::~FakeHttpServer()
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &byte, 1);
    m_thread.join();
    for (const int fd : m_heldConnections)
        ::close(fd);
    ::close(m_listenFd);
    ::close(m_wakePipe[0]);
    ::close(m_wakePipe[1]);
}

QString FakeHttpServer::url(const std::string &path) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port) + QString::fromStdString(path);
}

void FakeHttpServer::respond(ScriptedResponse response)
{
    respondInOrder({std::move(response)});
}

void FakeHttpServer::respondInOrder(std::vector<ScriptedResponse> responses)
{
    std::lock_guard lock(m_mutex);
    m_script.assign(responses.begin(), responses.end());
}

std::vector<RecordedRequest> FakeHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

ScriptedResponse FakeHttpServer::nextResponse()
{
    std::lock_guard lock(m_mutex);
    if (!m_script.empty()) {
        m_last = m_script.front();
        if (m_script.size() > 1)
            m_script.pop_front();
        else
            m_script.clear();
    }
    return m_last;
}

void FakeHttpServer::run()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                serve(fd);
        }
    }
}

void FakeHttpServer::serve(int fd)
{
    RecordedRequest request;
    if (!readRequest(fd, request)) {
        ::close(fd);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }
    const ScriptedResponse response = nextResponse();
    if (response.neverAnswer) {
        m_heldConnections.push_back(fd);
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    for (const auto &[name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    const long long length = response.contentLength >= 0 ? response.contentLength : (long long)response.body.size();
    out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += response.body;
    sendAll(fd, out);
    if (response.end == ScriptedResponse::End::hold) {
        m_heldConnections.push_back(fd);
        return;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

int closedPort()
{
    int port = 0;
    const int fd = bindLoopback(port);
    ::close(fd);
    return port;
}

} // namespace quillmere::test
