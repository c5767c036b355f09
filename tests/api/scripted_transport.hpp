#pragma once
// An in-memory transport that answers from a script and records every request it was given.
// Like the platform's transport, it hands back an answer past the request's bound empty and
// marked too large.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "api/client_options.hpp"
#include "api_print.hpp"

namespace velmorant::api::test {

inline TransportAnswer answer(std::uint16_t status, std::string body = {}, std::vector<Header> headers = {}) {
    TransportAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    a.body_complete = true;
    return a;
}

inline TransportAnswer redirect(std::uint16_t status, std::string location) {
    return answer(status, "", {{"Location", std::move(location)}});
}

class ScriptedTransport final : public Transport {
public:
    using Reply = std::function<std::optional<TransportAnswer>(const TransportRequest&)>;

    // Queues the next answer; when the queue is empty, `fallback` answers.
    void push(std::optional<TransportAnswer> a) {
        std::lock_guard lock(m_);
        queue_.push_back([a](const TransportRequest&) { return a; });
    }
    void push(Reply r) {
        std::lock_guard lock(m_);
        queue_.push_back(std::move(r));
    }
    Reply fallback = [](const TransportRequest&) { return answer(200, "{}"); };

    std::optional<TransportAnswer> send(const TransportRequest& req, std::stop_token) override {
        Reply r;
        {
            std::lock_guard lock(m_);
            sent.push_back(req);
            if (!queue_.empty()) {
                r = std::move(queue_.front());
                queue_.pop_front();
            } else {
                r = fallback;
            }
        }
        auto a = r(req);
        // What the platform's transport makes of an answer past the request's bound.
        if (a && (a->body.size() > req.max_body || content_length(a->headers).value_or(0) > req.max_body)) {
            a->body.clear();
            a->body_complete = false;
            a->too_large = true;
        }
        return a;
    }

    std::vector<TransportRequest> sent;

private:
    std::mutex m_;
    std::deque<Reply> queue_;
};

inline const std::string BASE = "https://svc.example";

inline ApiClient scripted_client(const std::shared_ptr<ScriptedTransport>& t, ProxySettings proxy = {}) {
    ClientOptions o;
    o.base_url = BASE;
    o.transport = t;
    o.proxy = std::move(proxy);
    return *make_api_client(std::move(o));
}

inline std::optional<std::string> header(const TransportRequest& r, std::string_view name) {
    return find_header(r.headers, name);
}

// A client over a fresh scripted transport, for one test.
struct ScriptedClientTest : ::testing::Test {
    std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
    ApiClient client = scripted_client(t);
};

}  // namespace velmorant::api::test
