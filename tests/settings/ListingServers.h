#pragma once
// A model-listing endpoint on 127.0.0.1 that answers each API key after its own delay,
// so that listings overlap and finish out of order.
#include <httplib.h>

#include <QString>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quillmere::test {

class SlowListingServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
    };

    SlowListingServer()
    {
        m_server.Get(R"(/v1/(audio/)?models)", [this](const httplib::Request &req, httplib::Response &res) {
            Answer answer;
            {
                std::lock_guard lock(m_mutex);
                const auto it = m_answers.find(req.get_header_value("Authorization"));
                answer = it != m_answers.end() ? it->second : Answer{404, R"({"error":{"message":"unknown"}})", {}};
                ++m_requests;
            }
            std::this_thread::sleep_for(answer.delay);
            res.status = answer.status;
            res.set_content(answer.body, "application/json");
        });
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SlowListingServer()
    {
        m_server.stop();
        m_thread.join();
    }

    // The answer for requests with "Authorization: Bearer <key>".
    void answer(const std::string &key, Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers["Bearer " + key] = std::move(answer);
    }
    int requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    QString url(const std::string &path) const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port) + QString::fromStdString(path); }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::map<std::string, Answer> m_answers;
    int m_requests = 0;
};

} // namespace quillmere::test
