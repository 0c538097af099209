/*
 * Answers HTTP requests on the loopback address with scripted replies, plain or over TLS on the
 * same port, and records what was asked. One thread accepts connections until a byte in the wake
 * pipe stops it and gives each to a worker thread, which reads one request, records it, takes the
 * next reply, sends it, and then closes the connection or leaves it open for the destructor.
 * Script, requests, TLS identity and held connections are shared under one mutex. Replies have to
 * be scripted before the request they are meant for; until then the answer is 200 with an empty
 * JSON object.
 */
#include "providers/FakeHttpServer.h"

#include <random>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace quillmere::test {

namespace {

bool equalsIgnoringCase(const std::string &a, const std::string &b)
{
    // The sizes are compared first, since std::equal reads as many characters of b as a has.
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                  // std::tolower is undefined for negative values, which a plain char can have.
                  return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
              });
}

// Binds port (0: any free one) and returns it in port.
int bindLoopback(int &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Loopback only, so other machines cannot reach the server.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(port));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    // With port 0 the system chooses the port at bind, and only getsockname tells which. The
    // caller owns the returned socket.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// The phrase is for human readers, as HTTP clients go by the number. Unlisted codes such as 503
// get the default.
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

// Waits up to 10 s until the socket has bytes to read; false on silence, error, or when the
// server stops (its wake pipe becomes readable).
bool waitReadable(int fd, int wake)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // A stopping server wins over waiting bytes, so the destructor is not held up by a client that
    // keeps sending.
    return ::poll(p, 2, 10000) > 0 && !p[1].revents && p[0].revents;
}

// Waits for the pause; true when the peer closed (or sent something) or the server stops first.
bool interrupted(int fd, int wake, std::chrono::milliseconds pause)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // An error of poll is not 0 either and counts as an interruption.
    return ::poll(p, 2, int(pause.count())) != 0;
}

// One accepted connection, plain or over TLS.
struct Channel {
    int fd = -1;
    // The read end of the server's wake pipe, only borrowed; the channel closes nothing itself.
    int wake = -1;
    SSL *tls = nullptr;

    bool sendAll(const std::string &data) const
    {
        std::size_t sent = 0;
        while (sent < data.size()) {
            // Either call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed peer into an error; otherwise SIGPIPE would end the whole test
            // process.
            const int n = tls ? SSL_write(tls, data.data() + sent, int(data.size() - sent))
                              : int(::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL));
            if (n <= 0)
                return false;
            sent += std::size_t(n);
        }
        return true;
    }

    // Waits up to 10 s for bytes and appends what arrives; false on silence, close or error.
    bool receiveMore(std::string &data) const
    {
        char buffer[65536];
        // OpenSSL may hold decrypted bytes that it has already taken from the socket. poll does
        // not see those, so without the SSL_pending check this would wait for data that is already
        // here.
        if (!(tls && SSL_pending(tls) > 0) && !waitReadable(fd, wake))
            return false;
        const int n = tls ? SSL_read(tls, buffer, int(sizeof buffer)) : int(::recv(fd, buffer, sizeof buffer, 0));
        if (n <= 0)
            return false;
        data.append(buffer, std::size_t(n));
        return true;
    }
};

// Reads one request; false when the peer closed or sent something unreadable.
bool readRequest(const Channel &channel, RecordedRequest &request)
{
    std::string data;
    std::size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
        if (!channel.receiveMore(data))
            return false;
        // Searches everything received so far, since the blank line can be split between two
        // reads.
        headerEnd = data.find("\r\n\r\n");
    }

    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // The target lies between the first and the last blank. In "POST /v1/chat HTTP/1.1" these are
    // at 4 and 13, which gives 8 characters from position 5. A line with fewer than two blanks is
    // refused.
    const std::size_t s1 = requestLine.find(' ');
    const std::size_t s2 = requestLine.rfind(' ');
    if (s1 == std::string::npos || s2 == s1)
        return false;
    request.method = requestLine.substr(0, s1);
    request.target = requestLine.substr(s1 + 1, s2 - s1 - 1);

    // Stays 0 when the request has no such header, and the recorded body is then empty.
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
            // A value of nothing but blanks becomes empty, because the search then returns npos
            // and everything is erased.
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(line.substr(0, colon), value);
            if (equalsIgnoringCase(line.substr(0, colon), "Content-Length"))
                contentLength = std::stoul(value);
        }
        // After the last line this lies beyond the end of the head, which ends the loop.
        pos = end + 2;
    }

    // The read that completed the head may already have brought part of the body, so only the rest
    // is waited for.
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < contentLength) {
        if (!channel.receiveMore(request.body))
            return false;
    }
    request.body.resize(std::min(request.body.size(), contentLength));
    return true;
}

} // namespace

// Returns the first match, and an empty string when there is none; hasHeader tells a missing
// header from an empty one.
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

// The request is still recorded. The connection stays open without an answer until the server is
// destroyed.
ScriptedResponse ScriptedResponse::silent()
{
    ScriptedResponse r;
    r.neverAnswer = true;
    return r;
}

ScriptedResponse ScriptedResponse::brokenOff(std::string partialBody, End end)
{
    ScriptedResponse r = json(200, std::move(partialBody));
    // Announces twice what is sent: after 10 bytes the client waits for 10 more. The partial body
    // must not be empty, as twice 0 would announce a complete reply.
    r.contentLength = 2 * static_cast<long long>(r.body.size());
    r.end = end;
    return r;
}

ScriptedResponse ScriptedResponse::huge(std::size_t size, bool announceLength)
{
    std::string body = "{\"text\":\"";
    // The size is that of the whole body. For 100 bytes, 9 for the opening and 2 for the ending
    // leave 89 letters. Below 11 the frame alone is sent.
    body.append(size > body.size() + 2 ? size - body.size() - 2 : 0, 'a');
    body += "\"}";
    ScriptedResponse r = json(200, std::move(body));
    r.announceLength = announceLength;
    return r;
}

ScriptedResponse ScriptedResponse::trickle(std::string body, std::chrono::milliseconds interval)
{
    ScriptedResponse r = json(200, std::move(body));
    r.byteInterval = interval;
    return r;
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer(0) {}

FakeHttpServer::FakeHttpServer(int port) : m_port(port)
{
    // Replaces a port of 0 with the one that was chosen, which url() and tlsURL() rely on.
    m_listenFd = bindLoopback(m_port);
    if (::listen(m_listenFd, 16) != 0)
        throw std::runtime_error("listen failed");
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_last = ScriptedResponse::json(200, "{}");
    // Started last, because run() uses the socket and the pipe at once, and a worker may need
    // m_last.
    m_thread = std::thread([this] { run(); });
}

FakeHttpServer::~FakeHttpServer()
{
    // Nobody reads this byte, so the pipe stays readable and wakes the accepting thread and every
    // waiting worker.
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &byte, 1);
    // Joined before the workers, since this thread adds to m_workers. The workers follow before
    // the held connections are freed, because they add to those.
    m_thread.join();
    for (std::thread &worker : m_workers)
        worker.join();
    for (const auto &[fd, tls] : m_heldConnections) {
        SSL_free(tls);
        ::close(fd);
    }
    SSL_CTX_free(m_tls);
    ::close(m_listenFd);
    ::close(m_wakePipe[0]);
    ::close(m_wakePipe[1]);
}

QString FakeHttpServer::url(const std::string &path) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port) + QString::fromStdString(path);
}

QString FakeHttpServer::tlsURL(const std::string &path) const
{
    // The same port as url(); acceptTLS() has to be called first, or the handshake is read as a
    // plain request.
    return QStringLiteral("https://127.0.0.1:%1").arg(m_port) + QString::fromStdString(path);
}

void FakeHttpServer::acceptTLS(const std::string &certificatePem, const std::string &keyPem)
{
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    BIO *certificateBio = BIO_new_mem_buf(certificatePem.data(), int(certificatePem.size()));
    BIO *keyBio = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
    X509 *certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    const bool ok = certificate && key && SSL_CTX_use_certificate(context, certificate) == 1
                    && SSL_CTX_use_PrivateKey(context, key) == 1;
    // The context holds its own references by now, so these are released whether or not the
    // identity was usable.
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certificateBio);
    BIO_free(keyBio);
    if (!ok) {
        SSL_CTX_free(context);
        throw std::runtime_error("unusable TLS identity");
    }
    std::lock_guard lock(m_mutex);
    SSL_CTX_free(m_tls);
    m_tls = context;
}

void FakeHttpServer::respond(ScriptedResponse response)
{
    respondInOrder({std::move(response)});
}

void FakeHttpServer::respondInOrder(std::vector<ScriptedResponse> responses)
{
    std::lock_guard lock(m_mutex);
    // Replaces the script: replies that were not yet taken are dropped.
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
        // The last reply taken is remembered and repeated when the script runs out, so a script of
        // A and B answers A, B, B and so on.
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
        // A failed poll, for instance one broken off by a signal, is simply tried again.
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                m_workers.emplace_back([this, fd] { serve(fd); });
        }
    }
}

// A connection that opens with a TLS handshake record, when the server has an identity.
SSL *FakeHttpServer::startTLS(int fd)
{
    SSL_CTX *context = nullptr;
    {
        std::lock_guard lock(m_mutex);
        context = m_tls;
    }
    unsigned char first = 0;
    // MSG_PEEK leaves the byte in the socket, so that either the handshake or the plain reader
    // still gets it. Without an identity the first test ends the condition, and plain servers do
    // not wait here.
    if (!context || !waitReadable(fd, m_wakePipe[0]) || ::recv(fd, &first, 1, MSG_PEEK) != 1 || first != 0x16)
        return nullptr;
    SSL *tls = SSL_new(context);
    SSL_set_fd(tls, fd);
    if (SSL_accept(tls) != 1) {
        SSL_free(tls);
        return nullptr;
    }
    return tls;
}

void FakeHttpServer::serve(int fd)
{
    // A handshake that stalls half-way ends too.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Channel channel{fd, m_wakePipe[0], startTLS(fd)};
    // Each path through serve() ends either here or in hold(), never in both, as both dispose of
    // the socket and the TLS state.
    const auto end = [&] {
        if (channel.tls) {
            SSL_shutdown(channel.tls);
            SSL_free(channel.tls);
        }
        ::close(fd);
    };
    RecordedRequest request;
    request.overTLS = channel.tls != nullptr;
    if (!readRequest(channel, request)) {
        end();
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the answer goes out, so a client that has its reply can count on finding
        // its request in requests().
        m_requests.push_back(request);
    }
    const ScriptedResponse response = nextResponse();
    if (response.neverAnswer) {
        hold(fd, channel.tls);
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    for (const auto &[name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    // A negative contentLength means the real size; brokenOff() sets a larger one.
    const long long length = response.contentLength >= 0 ? response.contentLength : (long long)response.body.size();
    if (response.announceLength)
        out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (response.byteInterval.count() > 0) {
        // The head goes out at once; only the bytes of the body are spaced out, each after its
        // pause.
        channel.sendAll(out);
        // Ends early when the client goes or the server stops.
        for (char byte : response.body) {
            if (interrupted(fd, m_wakePipe[0], response.byteInterval))
                break;
            if (!channel.sendAll(std::string(1, byte)))
                break;
        }
        end();
        return;
    }
    out += response.body;
    channel.sendAll(out);
    if (response.end == ScriptedResponse::End::hold) {
        hold(fd, channel.tls);
        return;
    }
    // The end of sending also marks the end of a body whose length was not announced.
    if (!channel.tls)
        ::shutdown(fd, SHUT_WR);
    end();
}

// Takes over the socket and its TLS state; the destructor frees them after all workers have ended.
void FakeHttpServer::hold(int fd, SSL *tls)
{
    std::lock_guard lock(m_mutex);
    m_heldConnections.emplace_back(fd, tls);
}

// Binds a free port without listening and gives it back, so a connection to it is refused as long
// as no other program takes the port.
int closedPort()
{
    int port = 0;
    const int fd = bindLoopback(port);
    ::close(fd);
    return port;
}

// Looks for two servers where the digits of one port begin those of the other, such as 1234 and
// 12345. The address of the first is then a textual prefix of the second's, though they are
// different servers.
PrefixPortServers prefixPortServers()
{
    std::mt19937 random(std::random_device{}());
    // The upper end leaves room for a fifth digit: 65529 is still a port, while 6553 could lead to
    // 65539, above the highest, 65535. The lower end stays clear of the privileged ports below
    // 1024.
    std::uniform_int_distribution<int> prefixes(1100, 6552);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int prefix = prefixes(random);
        std::unique_ptr<FakeHttpServer> short_;
        try {
            short_ = std::make_unique<FakeHttpServer>(prefix);
        } catch (const std::runtime_error &) {
            // The constructor throws when the port is taken; another prefix is drawn then.
            continue;
        }
        for (int digit = 0; digit < 10; ++digit) {
            try {
                return {std::move(short_), std::make_unique<FakeHttpServer>(prefix * 10 + digit)};
            } catch (const std::runtime_error &) {
            }
        }
    }
    throw std::runtime_error("no free pair of prefix ports");
}

} // namespace quillmere::test
