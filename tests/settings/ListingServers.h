#pragma once
// Model listings on a loopback address in the vendors' wire format, answered per API key
// (sent as "Authorization: Bearer <key>" or "x-api-key: <key>"). An answer can be held until
// the test lets it go: a listing then stays loading for as long as the test looks, and
// overlapping listings end in the order the test chooses.
#include <httplib.h>

#include <QString>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::test {

// The answers by key, for the server threads and the test alike.
class ListingAnswers {
public:
    struct Answer {
        int status = 200;
        std::string body;
        bool held = false; // goes out once release() names its key
    };

    void answer(const std::string &key, Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers[key] = std::move(answer);
    }
    // Lets the key's held answer go, to the requests waiting for it and to later ones.
    void release(const std::string &key)
    {
        {
            std::lock_guard lock(m_mutex);
            m_answers[key].held = false;
        }
        m_changed.notify_all();
    }
    // Counts a request for the key and returns its answer once it is not held (a key
    // without an answer gets OpenAI's 401); none when the server stops meanwhile.
    std::optional<Answer> serve(const std::string &key)
    {
        std::unique_lock lock(m_mutex);
        ++m_requests[key];
        const auto it = m_answers.find(key);
        if (it == m_answers.end())
            return Answer{401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})"};
        m_changed.wait(lock, [&] { return !it->second.held || m_stopping; });
        if (m_stopping)
            return std::nullopt;
        return it->second;
    }
    int requests(const std::string &key)
    {
        std::lock_guard lock(m_mutex);
        return m_requests[key];
    }
    int allRequests()
    {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const auto &[key, count] : m_requests)
            n += count;
        return n;
    }
    // Ends the waits of held requests (the server is going).
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
    }

    // The key a listing request carries.
    static std::string keyOf(const httplib::Request &req)
    {
        std::string key = req.get_header_value("x-api-key");
        const std::string bearer = req.get_header_value("Authorization");
        if (key.empty() && bearer.rfind("Bearer ", 0) == 0)
            key = bearer.substr(7);
        return key;
    }
    // Answers the request from the book (a stopped server drops the connection).
    void respond(const httplib::Request &req, httplib::Response &res)
    {
        const std::optional<Answer> answer = serve(keyOf(req));
        if (!answer) {
            res.status = 503;
            return;
        }
        res.status = answer->status;
        res.set_content(answer->body, "application/json");
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Answer> m_answers;
    std::map<std::string, int> m_requests;
    bool m_stopping = false;
};

// A listing endpoint ("/v1/models", "/v1/audio/models") on one loopback address; it records
// what each request asked.
class ListingServer : public ListingAnswers {
public:
    struct Seen {
        std::string method;
        std::string path;
        std::string authorization;
    };

    explicit ListingServer(std::string address = "127.0.0.1") : m_address(std::move(address))
    {
        m_server.Get(R"(/v1/(audio/)?models)", [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard lock(m_seenMutex);
                m_seen.push_back({req.method, req.path, req.get_header_value("Authorization")});
            }
            respond(req, res);
        });
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port(m_address);
        if (m_port <= 0)
            return;
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ListingServer()
    {
        stop();
        m_server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    bool isListening() const { return m_port > 0; }
    QString url(const std::string &path) const
    {
        return QStringLiteral("http://%1:%2").arg(QString::fromStdString(m_address)).arg(m_port)
               + QString::fromStdString(path);
    }
    std::vector<Seen> seen()
    {
        std::lock_guard lock(m_seenMutex);
        return m_seen;
    }

private:
    std::string m_address;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_seenMutex;
    std::vector<Seen> m_seen;
};

} // namespace quillmere::test
