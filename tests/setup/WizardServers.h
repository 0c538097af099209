#pragma once
// Loopback stand-ins for what the wizard's steps reach over the network: the vendors' model
// listings (OpenAI and Anthropic wire format, answered per API key, held until the test lets
// them go where it asks) and a model hub whose download can be held half-way or refused.
#include "models/FakeHub.h"
#include "settings/ListingServers.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <QString>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quillmere::test {

class WizardServers {
public:
    WizardServers()
    {
        m_server.Get("/v1/models", [this](const httplib::Request &req, httplib::Response &res) {
            m_listings.respond(req, res);
        });
        m_server.Get(R"(/api/models/([^/]+/[^/]+)/tree/main)", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(m_mutex);
            nlohmann::json list = nlohmann::json::array();
            for (const auto &[path, size] : m_files)
                list.push_back({{"type", "file"}, {"oid", "abc"}, {"size", 134}, {"path", path},
                                {"lfs", {{"oid", sha256Hex(std::string(size, 'w'))}, {"size", size}, {"pointerSize", 134}}}});
            res.set_content(list.dump(), "application/json");
        });
        m_server.Get(R"(/([^/]+/[^/]+)/resolve/main/(.+))", [this](const httplib::Request &req, httplib::Response &res) {
            std::size_t size = 0;
            {
                std::lock_guard lock(m_mutex);
                const auto it = m_files.find(req.matches[2]);
                if (it == m_files.end() || m_refuse) {
                    res.status = 404;
                    res.set_content("Entry not found", "text/plain");
                    return;
                }
                size = it->second;
            }
            // Half at once; the rest once the test releases the download.
            res.set_content_provider(size, "application/octet-stream",
                                     [this, size](size_t offset, size_t, httplib::DataSink &sink) {
                                         if (offset >= size / 2) {
                                             std::unique_lock lock(m_mutex);
                                             m_released.wait(lock, [this] { return !m_hold || m_stopping; });
                                             if (m_stopping)
                                                 return false;
                                         }
                                         const std::string chunk(offset < size / 2 ? size / 2 - offset : size - offset, 'w');
                                         sink.write(chunk.data(), chunk.size());
                                         return true;
                                     });
        });
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~WizardServers()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_released.notify_all();
        m_listings.stop();
        m_server.stop();
        m_thread.join();
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    // The model listing answers this key with these models (OpenAI shape; Anthropic adds
    // names); a held answer waits for releaseListing.
    void listModels(const std::string &key, std::initializer_list<const char *> ids, bool held = false)
    {
        nlohmann::json data = nlohmann::json::array();
        for (const char *id : ids)
            data.push_back({{"id", id}, {"display_name", std::string("Name of ") + id}, {"object", "model"}});
        m_listings.answer(key, {200, nlohmann::json{{"data", data}, {"object", "list"}}.dump(), held});
    }
    void failListing(const std::string &key, int status, const std::string &message, bool held = false)
    {
        m_listings.answer(key, {status, nlohmann::json{{"error", {{"message", message}}}}.dump(), held});
    }
    // Any answer, such as a gateway's error page.
    void answerListing(const std::string &key, ListingAnswers::Answer answer) { m_listings.answer(key, std::move(answer)); }
    void releaseListing(const std::string &key) { m_listings.release(key); }
    int listings(const std::string &key) { return m_listings.requests(key); }
    int allListings() { return m_listings.allRequests(); }

    // The hub repository's files, served for every repository.
    void hubFile(const std::string &path, std::size_t size)
    {
        std::lock_guard lock(m_mutex);
        m_files[path] = size;
    }
    // Downloads stop half-way until releaseDownloads().
    void holdDownloads()
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    void releaseDownloads()
    {
        {
            std::lock_guard lock(m_mutex);
            m_hold = false;
        }
        m_released.notify_all();
    }
    void refuseDownloads()
    {
        std::lock_guard lock(m_mutex);
        m_refuse = true;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_released;
    ListingAnswers m_listings;
    std::map<std::string, std::size_t> m_files;
    bool m_hold = false;
    bool m_refuse = false;
    bool m_stopping = false;
};

} // namespace quillmere::test
