#pragma once
// A model hub on 127.0.0.1 speaking the listing and resolve URLs, with redirects to a
// content path, missing files, cut-off and stalling bodies and whatever names a test lists.
#include <httplib.h>

#include "platform/NetworkAccess.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmere::test {

// The SHA-256 of the bytes in lowercase hex, as the hub lists an LFS file's.
inline std::string sha256Hex(const std::string &bytes)
{
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

class FakeHub {
public:
    // cutOff: half the body, then the connection drops; stall: half the body, then silence
    // until the client gives up or the hub stops; flood: kFloodBytes whatever the content,
    // with that length announced, floodUnannounced the same in chunks of unknown length.
    // serverError: a 500 with the hub's JSON error; forbiddenWithReason: a 403 that says why
    // (the file's content) in its JSON body and, when it is one line,
    // its X-Error-Message header, as the hub answers for a gated repository; a content that
    // starts with '<' is sent as an HTML page instead.
    enum class Serve { direct, redirect, notFound, forbidden, forbiddenWithReason, serverError, cutOff, stall, flood,
                       floodUnannounced };
    static constexpr const char *kForbiddenReason =
        "Access to model HuggingFaceTB/SmolLM2-135M-Instruct-GGUF is restricted and you are not in the authorized "
        "list. Visit https://huggingface.co/HuggingFaceTB/SmolLM2-135M-Instruct-GGUF to ask for access.";
    static constexpr std::size_t kFloodChunk = 64 * 1024;
    static constexpr std::size_t kFloodBytes = 4578 * kFloodChunk; // about 300 MB

    // How the listing comes: whole; as an endless JSON array (chunked); announcing more than
    // any answer may hold; or a byte every few milliseconds without end.
    enum class Listing { whole, endless, announcedTooLarge, trickle };
    static constexpr std::size_t kAnnouncedListingBytes = 5 * 1024 * 1024;

    struct File {
        std::string path;
        std::string content;
        Serve serve = Serve::redirect;
        long long listedSize = -1; // -1: the content's size
        std::string listedOid = {}; // the listing's lfs.oid; empty: the content's SHA-256 in hex
    };

    FakeHub()
    {
        m_server.Get(R"(/api/models/([^/]+/[^/]+)/tree/main)", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard lock(m_mutex);
            ++m_requests;
            if (m_listing != Listing::whole) {
                serveListing(m_listing, res);
                return;
            }
            const auto it = m_repos.find(req.matches[1]);
            if (it == m_repos.end()) {
                res.status = 404;
                res.set_content(R"({"error":"Repository not found"})", "application/json");
                return;
            }
            nlohmann::json list = nlohmann::json::array();
            list.push_back({{"type", "directory"}, {"oid", "d"}, {"size", 0}, {"path", "docs"}});
            std::size_t first = 0, end = it->second.size();
            if (m_pageSize > 0) {
                first = req.has_param("cursor") ? std::stoul(req.get_param_value("cursor")) : 0;
                end = std::min(end, first + m_pageSize);
                if (end < it->second.size())
                    res.set_header("Link", "</api/models/" + std::string(req.matches[1]) + "/tree/main?cursor=" +
                                               std::to_string(end) + ">; rel=\"next\"");
            }
            for (std::size_t i = first; i < end; ++i) {
                const File &f = it->second[i];
                const long long size = f.listedSize >= 0 ? f.listedSize : (long long)f.content.size();
                list.push_back({{"type", "file"},
                                {"oid", "abc"},
                                {"size", 134},
                                {"path", f.path},
                                {"lfs", {{"oid", f.listedOid.empty() ? sha256Hex(f.content) : f.listedOid},
                                         {"size", size},
                                         {"pointerSize", 134}}}});
            }
            res.set_content(list.dump(), "application/json");
        });
        m_server.Get(R"(/([^/]+/[^/]+)/resolve/main/(.+))", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard lock(m_mutex);
            ++m_requests;
            const File *file = find(req.matches[1], req.matches[2]);
            if (!file || file->serve == Serve::notFound) {
                res.status = 404;
                res.set_content("Entry not found", "text/plain");
                return;
            }
            if (file->serve == Serve::forbidden) { // a gated repository, without a body
                res.status = 403;
                return;
            }
            if (file->serve == Serve::forbiddenWithReason) {
                res.status = 403;
                const std::string &reason = file->content;
                if (reason.starts_with('<')) {
                    res.set_content(reason, "text/html");
                    return;
                }
                res.set_header("X-Error-Code", "GatedRepo");
                if (reason.find_first_of("\r\n") == std::string::npos)
                    res.set_header("X-Error-Message", reason);
                res.set_content(nlohmann::json{{"error", reason}}.dump(), "application/json");
                return;
            }
            if (file->serve == Serve::serverError) {
                res.status = 500;
                res.set_content(R"({"error":"Internal Error - We're working hard to fix this as soon as possible!"})",
                                "application/json");
                return;
            }
            if (file->serve == Serve::redirect) {
                res.set_redirect("/cdn/" + std::string(req.matches[1]) + "/" + std::string(req.matches[2]));
                return;
            }
            serve(*file, res);
        });
        m_server.Get(R"(/cdn/([^/]+/[^/]+)/(.+))", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard lock(m_mutex);
            ++m_requests;
            const File *file = find(req.matches[1], req.matches[2]);
            if (!file) {
                res.status = 404;
                return;
            }
            serve(*file, res);
        });
        // One request per connection, so stopping never waits for idle keep-alive sockets.
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~FakeHub()
    {
        {
            std::lock_guard lock(m_stopMutex);
            m_stopping = true;
        }
        m_stopped.notify_all();
        // The client's idle connections go first: the hub's stop waits for each open one
        // (up to its 5 s keep-alive time-out).
        quillmere::sharedNetworkAccessManager()->clearConnectionCache();
        m_server.stop();
        m_thread.join();
    }

    void addRepo(const std::string &repo, std::vector<File> files)
    {
        std::lock_guard lock(m_mutex);
        m_repos[repo] = std::move(files);
    }

    // Splits listings into pages of this many files (0: one page).
    void setPageSize(std::size_t n)
    {
        std::lock_guard lock(m_mutex);
        m_pageSize = n;
    }

    void setListing(Listing listing)
    {
        std::lock_guard lock(m_mutex);
        m_listing = listing;
    }

    int requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // Bytes the flooding answers (files and listings) sent before the client stopped them.
    std::size_t floodSent() const { return m_floodSent; }

    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    const File *find(const std::string &repo, const std::string &path) const
    {
        const auto it = m_repos.find(repo);
        if (it == m_repos.end())
            return nullptr;
        for (const File &f : it->second) {
            if (f.path == path)
                return &f;
        }
        return nullptr;
    }

    void serve(const File &file, httplib::Response &res)
    {
        if (file.serve == Serve::flood || file.serve == Serve::floodUnannounced) {
            flood(file.serve == Serve::flood, res);
            return;
        }
        if (file.serve != Serve::cutOff && file.serve != Serve::stall) {
            res.set_content(file.content, "application/octet-stream");
            return;
        }
        // Announces the whole length and sends half; then drops the connection or holds it.
        const std::string content = file.content;
        const bool stall = file.serve == Serve::stall;
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [this, content, stall](size_t offset, size_t, httplib::DataSink &sink) {
                                     if (offset < content.size() / 2) {
                                         sink.write(content.data(), content.size() / 2);
                                         return true;
                                     }
                                     if (stall) { // until the hub stops (at most 20 s)
                                         std::unique_lock lock(m_stopMutex);
                                         m_stopped.wait_for(lock, std::chrono::seconds(20), [this] { return m_stopping.load(); });
                                     }
                                     return false;
                                 });
    }

    // Sends until kFloodBytes are out or the client goes; counts what left.
    void flood(bool announced, httplib::Response &res)
    {
        auto provider = [this](size_t offset, httplib::DataSink &sink) {
            static const std::string chunk(kFloodChunk, 'f');
            if (m_stopping || !sink.write(chunk.data(), chunk.size()))
                return false;
            m_floodSent += chunk.size();
            if (offset + chunk.size() >= kFloodBytes && sink.done)
                sink.done(); // the end of a chunked answer
            return true;
        };
        if (announced)
            res.set_content_provider(kFloodBytes, "application/octet-stream",
                                     [provider](size_t offset, size_t, httplib::DataSink &sink) { return provider(offset, sink); });
        else
            res.set_chunked_content_provider("application/octet-stream", provider);
    }

    // The listings that are no listings: each sends until the client goes or the hub stops.
    void serveListing(Listing listing, httplib::Response &res)
    {
        static const std::string entry = R"({"type":"file","oid":"abc","size":1,"path":"a.gguf"},)";
        if (listing == Listing::trickle) {
            res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink &sink) {
                const char byte = offset == 0 ? '[' : entry[offset % entry.size()];
                if (m_stopping || !sink.write(&byte, 1))
                    return false;
                m_floodSent += 1;
                std::unique_lock lock(m_stopMutex);
                m_stopped.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_stopping.load(); });
                return true;
            });
            return;
        }
        auto provider = [this](size_t offset, httplib::DataSink &sink) {
            std::string chunk = offset == 0 ? "[" : "";
            while (chunk.size() < kFloodChunk)
                chunk += entry;
            if (m_stopping || !sink.write(chunk.data(), chunk.size()))
                return false;
            m_floodSent += chunk.size();
            return true;
        };
        if (listing == Listing::endless)
            res.set_chunked_content_provider("application/json", provider);
        else
            res.set_content_provider(kAnnouncedListingBytes, "application/json",
                                     [provider](size_t offset, size_t, httplib::DataSink &sink) { return provider(offset, sink); });
    }

    httplib::Server m_server;
    std::thread m_thread;
    std::atomic<std::size_t> m_floodSent{0};
    std::atomic<bool> m_stopping{false};
    std::mutex m_stopMutex;
    std::condition_variable m_stopped;
    int m_port = 0;
    std::mutex m_mutex;
    std::map<std::string, std::vector<File>> m_repos;
    int m_requests = 0;
    std::size_t m_pageSize = 0;
    Listing m_listing = Listing::whole;
};

// Holds one of the network's time limits at a value while alive (the transfer time-out or the
// whole-request deadline; each setter returns the value before).
template <std::chrono::milliseconds (*set)(std::chrono::milliseconds)>
class ScopedNetworkLimit {
public:
    explicit ScopedNetworkLimit(std::chrono::milliseconds value) : m_previous(set(value)) {}
    ~ScopedNetworkLimit() { set(m_previous); }

private:
    std::chrono::milliseconds m_previous;
};
using ShortTransferTimeout = ScopedNetworkLimit<setNetworkTransferTimeout>;
using ShortRequestDeadline = ScopedNetworkLimit<setRequestDeadline>;

// Points HF_ENDPOINT at the fake hub for the test's lifetime.
class EndpointOverride {
public:
    explicit EndpointOverride(const QString &endpoint)
        : m_had(qEnvironmentVariableIsSet("HF_ENDPOINT")), m_old(qgetenv("HF_ENDPOINT"))
    {
        qputenv("HF_ENDPOINT", endpoint.toUtf8());
    }
    ~EndpointOverride()
    {
        if (m_had)
            qputenv("HF_ENDPOINT", m_old);
        else
            qunsetenv("HF_ENDPOINT");
    }

private:
    bool m_had;
    QByteArray m_old;
};

// Deterministic file content of the given size.
inline std::string bytesOfSize(std::size_t n, char seed = 'a')
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char(seed + (i * 7) % 23);
    return s;
}

} // namespace quillmere::test
