// The HTTPS transport: libcurl (OpenSSL on Linux, Schannel on Windows), one multi handle with
// one easy handle per pooled slot. A slot's connection stays in its multi handle's cache between
// requests, so a request that takes a slot reuses the connection the slot's last request left
// open; requests running at the same time take separate slots and so separate connections.
#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "api/client_options.hpp"
#include "api/curl_times.hpp"
#include "api/socket_options.hpp"

namespace velmorant::api {
namespace {

using Clock = std::chrono::steady_clock;

struct Slot {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    Clock::time_point idle_since;

    Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {}
    ~Slot() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);  // closes the connections it still holds
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
};

// What one exchange collects from libcurl's callbacks.
struct Exchange {
    TransportAnswer answer;
    std::size_t max_body = 0;
    bool reads_body = true;  // false for HEAD, whose Content-Length announces a body never sent
    bool in_headers = false;
    bool headers_done = false;
    std::size_t header_bytes = 0;  // of status lines, headers and trailers
    std::uint64_t received = 0;    // every byte handed over, headers and body
};

// Tells whether a transfer has stalled: whether over the last whole window it took in fewer
// than STALL_BYTES_PER_SECOND bytes a second. The byte count is sampled about ten times a
// window, so a stall is seen at most a tenth of a window late.
class StallWatch {
public:
    StallWatch(std::chrono::milliseconds window, Clock::time_point start)
        : window_(window), least_(std::uint64_t{STALL_BYTES_PER_SECOND} * static_cast<std::uint64_t>(window.count()) / 1000) {
        samples_.emplace_back(start, 0);
    }

    bool stalled(std::uint64_t received, Clock::time_point now) {
        if (now - samples_.back().first >= window_ / 10) samples_.emplace_back(now, received);
        // The newest sample at least a window old is where the last whole window began.
        while (samples_.size() > 1 && now - samples_[1].first >= window_) samples_.pop_front();
        const auto& [since, then] = samples_.front();
        return now - since >= window_ && received - then < least_;
    }

private:
    std::chrono::milliseconds window_;
    std::uint64_t least_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// Ends the transfer for a body past the bound; what came of it before is dropped. A callback's
// answer other than the length it was given makes libcurl stop reading and fail the transfer.
std::size_t refuse_body(Exchange& x) {
    x.answer.too_large = true;
    x.answer.body.clear();
    x.answer.body.shrink_to_fit();
    return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    x.received += size * n;
    // libcurl bounds the headers of each answer, but neither a run of informational answers
    // nor the trailers, and it keeps every line it hands over until the transfer is done.
    x.header_bytes += size * n;
    if (x.header_bytes > MAX_HEADER_BYTES) {
        x.answer.headers_too_large = true;
        return 0;
    }
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an informational answer before it is forgotten.
        x.answer.headers.clear();
        x.answer.status = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            unsigned code = 0;
            bool ok = true;
            for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                ok = ok && line[i] >= '0' && line[i] <= '9';
                code = code * 10 + static_cast<unsigned>(line[i] - '0');
            }
            if (ok) x.answer.status = static_cast<std::uint16_t>(code);
        }
        x.in_headers = true;
        return size * n;
    }
    if (!x.in_headers) return size * n;
    if (line.empty()) {
        x.in_headers = false;
        if (x.answer.status < 200) return size * n;
        x.headers_done = true;
        const auto length = x.reads_body ? content_length(x.answer.headers) : std::nullopt;
        if (length && *length > x.max_body) return refuse_body(x);
        // Announced and within the bound: held in one piece from the start.
        if (length) x.answer.body.reserve(static_cast<std::size_t>(*length));
        return size * n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    x.answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    std::string& body = x.answer.body;
    const std::size_t piece = size * n;
    x.received += piece;
    if (piece > x.max_body - body.size()) return refuse_body(x);
    // Grown as std::string grows, but never to more than the bound holds.
    if (body.size() + piece > body.capacity())
        body.reserve(std::min(std::max(body.size() + piece, body.capacity() * 2), x.max_body));
    body.append(data, piece);
    return piece;
}

int on_socket(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        // libcurl of this age sets the idle time and interval but not the probe count.
        set_keepalive_probes(fd, KEEPALIVE_PROBES);
    }
    return CURL_SOCKOPT_OK;
}

// The transport's sockets are made so that no child process takes them along (a netsh run or
// the tunnel daemon would otherwise hold a service connection open).
curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return open_socket_for_this_process(address->family, address->socktype, address->protocol);
}

class CurlTransport final : public Transport {
public:
    // `ca_pem`: the only authorities trusted; nullopt: the system's.
    CurlTransport(std::optional<std::string> ca_pem, std::chrono::milliseconds idle_timeout)
        : ca_pem_(std::move(ca_pem)), idle_timeout_(idle_timeout) {
        reaper_ = std::jthread([this](std::stop_token stop) { reap(stop); });
    }
    ~CurlTransport() override {
        reaper_.request_stop();
        cv_.notify_all();
        reaper_.join();
    }

    std::optional<TransportAnswer> send(const TransportRequest& req, std::stop_token stop) override {
        std::unique_ptr<Slot> slot = acquire();
        if (!slot->easy || !slot->multi) return std::nullopt;
        Exchange x;
        x.max_body = req.max_body;
        x.reads_body = req.method != "HEAD";
        curl_slist* headers = nullptr;
        for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
        // libcurl would add "Expect: 100-continue" to large bodies; the service gets plain requests.
        headers = curl_slist_append(headers, "Expect:");
        configure(slot->easy, req, headers, x);

        bool aborted = false, stalled = false;
        CURLcode result = CURLE_OK;
        std::optional<StallWatch> watch;
        if (req.stall_window.count() > 0) watch.emplace(req.stall_window, Clock::now());
        curl_multi_add_handle(slot->multi, slot->easy);
        {
            CURLM* multi = slot->multi;
            std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
            for (;;) {
                int running = 0;
                if (curl_multi_perform(slot->multi, &running) != CURLM_OK) {
                    result = CURLE_FAILED_INIT;
                    break;
                }
                if (running == 0) {
                    int left = 0;
                    while (CURLMsg* msg = curl_multi_info_read(slot->multi, &left))
                        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
                    break;
                }
                if (stop.stop_requested()) {
                    aborted = true;
                    break;
                }
                if (watch && watch->stalled(x.received, Clock::now())) {
                    stalled = true;
                    break;
                }
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - Clock::now());
                const int wait = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 1000));
                curl_multi_poll(slot->multi, nullptr, 0, wait, nullptr);
                if (stop.stop_requested()) {
                    aborted = true;
                    break;
                }
            }
        }
        // Removing an unfinished transfer closes its connection: nothing of it is left behind.
        curl_multi_remove_handle(slot->multi, slot->easy);
        curl_slist_free_all(headers);
        release(std::move(slot));

        if (aborted) return std::nullopt;
        if (stalled || x.answer.headers_too_large) {
            // Ended on a bound: nothing of the body is kept, and an answer that had not begun
            // is none at all.
            x.answer.stalled = stalled;
            x.answer.body.clear();
            x.answer.body.shrink_to_fit();
            if (!x.headers_done) {
                x.answer.status = 0;
                x.answer.headers.clear();
            }
            return std::move(x.answer);
        }
        if (!x.headers_done) return std::nullopt;
        x.answer.body_complete = result == CURLE_OK && !x.answer.too_large;
        return std::move(x.answer);
    }

private:
    void configure(CURL* e, const TransportRequest& req, curl_slist* headers, Exchange& x) {
        curl_easy_reset(e);
        curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are the request rules' business
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);      // the path goes out exactly as built
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 1L);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // A name lookup still under way when the transfer ends (time limit, stop) is left to
        // finish on its own instead of being waited for: the system's resolver may take far
        // longer than the request may.
        curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
        // TLS 1.2 at least, whatever the system's TLS settings allow.
        curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_blob blob{};
        if (ca_pem_) {
            // Trust exactly the authorities given: no bundle file or folder of the system. Over
            // Schannel, libcurl given authorities of its own checks the chain with those as the
            // only roots, never the Windows store (CURLSSLOPT_NATIVE_CA, which would add it,
            // stays off).
            blob = curl_blob{const_cast<char*>(ca_pem_->data()), ca_pem_->size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
            curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);  // an HTTPS proxy is checked the same way
            curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
            curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
        }
        // Otherwise libcurl's defaults are the system's own: the bundle and folder of the system
        // with OpenSSL, the Windows store with Schannel.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // No revocation check on either build: over Schannel it would fetch revocation lists
        // inside the handshake, outside the proxy, the time limits and the stop. OpenSSL checks
        // none anyway. No client certificate is offered from the user's store
        // (CURLSSLOPT_AUTO_CLIENT_CERT stays off).
        curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
        curl_easy_setopt(e, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
        const auto now = Clock::now();
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, curl_connect_timeout_ms(req.connect_timeout, req.deadline, now));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, curl_timeout_ms(req.deadline, now));
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, clamp_to_long(KEEPALIVE_IDLE.count()));
        curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, clamp_to_long(KEEPALIVE_INTERVAL.count()));
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
        curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &on_socket);
        // Whole seconds for libcurl; the reaper closes idle connections on time to the millisecond.
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, clamp_to_long(std::chrono::ceil<std::chrono::seconds>(idle_timeout_).count()));
        // An empty proxy turns off libcurl's own reading of the environment.
        curl_easy_setopt(e, CURLOPT_PROXY, req.proxy ? req.proxy->c_str() : "");
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
        if (req.body) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
            if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        } else if (req.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
    }

    std::unique_ptr<Slot> acquire() {
        std::lock_guard lock(m_);
        if (idle_.empty()) return std::make_unique<Slot>();
        // The most recently used slot holds the connection most likely still alive.
        auto slot = std::move(idle_.back());
        idle_.pop_back();
        return slot;
    }

    void release(std::unique_ptr<Slot> slot) {
        slot->idle_since = Clock::now();
        {
            std::lock_guard lock(m_);
            idle_.push_back(std::move(slot));
        }
        cv_.notify_all();
    }

    // Closes the connections of slots idle for the idle time-out.
    void reap(std::stop_token stop) {
        std::unique_lock lock(m_);
        while (!stop.stop_requested()) {
            const auto now = Clock::now();
            std::vector<std::unique_ptr<Slot>> expired;
            auto keep = std::partition(idle_.begin(), idle_.end(),
                                       [&](const auto& s) { return now - s->idle_since >= idle_timeout_; });
            for (auto it = idle_.begin(); it != keep; ++it) expired.push_back(std::move(*it));
            idle_.erase(idle_.begin(), keep);
            Clock::time_point next = Clock::time_point::max();
            for (const auto& s : idle_) next = std::min(next, s->idle_since + idle_timeout_);
            lock.unlock();
            expired.clear();
            lock.lock();
            if (next == Clock::time_point::max()) cv_.wait(lock, stop, [&] { return !idle_.empty(); });
            else cv_.wait_until(lock, stop, next, [] { return false; });
        }
    }

    std::optional<std::string> ca_pem_;
    std::chrono::milliseconds idle_timeout_;
    std::mutex m_;
    std::condition_variable_any cv_;
    std::vector<std::unique_ptr<Slot>> idle_;  // LIFO
    std::jthread reaper_;
};

}  // namespace

tl::expected<std::shared_ptr<Transport>, std::string> make_platform_transport(const ClientOptions& options) {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) return tl::unexpected(std::string(curl_easy_strerror(init)));
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (!v || !(v->features & CURL_VERSION_SSL)) return tl::unexpected(std::string("libcurl without TLS"));
    if (options.system_roots) return std::make_shared<CurlTransport>(std::nullopt, options.idle_timeout);
    std::string pem = options.ca_pem ? *options.ca_pem : std::string(builtin_ca_pem());
    if (pem.empty()) return tl::unexpected(std::string("no trusted authorities"));
    return std::make_shared<CurlTransport>(std::move(pem), options.idle_timeout);
}

}  // namespace velmorant::api
