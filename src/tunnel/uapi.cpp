/*
 * Talks to the tunnel daemon's control endpoint. uapi_exchange opens the endpoint through a
 * UapiIo, retrying while it is busy, and writes one request. It then reads the reply through
 * read_uapi_reply, which turns the stream into key=value pairs up to the first empty line.
 * build_uapi_set makes the set request, and check_set_reply judges its reply.
 */
#include "tunnel/uapi.hpp"

#include <cstring>
#include <optional>

#include "runtime/runtime.hpp"
#include "util/utf8.hpp"

namespace velmorant::tunnel {

tl::expected<os::Pipe, os::OsError> open_uapi_pipe() { return os::open_control(TUNNEL_NAME); }

UapiIo system_uapi_io() {
    return UapiIo{open_uapi_pipe, [](std::chrono::milliseconds d, std::stop_token stop) {
                      return runtime::Clock::steady().sleep_for(d, std::move(stop));
                  }};
}

// Cuts lines out of buffered reads: for "a=1\nb=2\n\n" it takes "a=1\n", then "b=2\n", then "\n",
// which trims to empty, so the reply is (a,1),(b,2) and nothing after it is read.
tl::expected<UapiReply, std::string> read_uapi_reply(const ReadFn& read) {
    UapiReply out;
    std::vector<char> buf(UAPI_READ_BUFFER);
    std::size_t begin = 0, end = 0;  // the unread part of buf
    bool eof = false;
    for (;;) {
        // One line: up to and including the next line feed, or to the end of the stream.
        std::string line;
        for (;;) {
            if (begin == end) {
                if (eof) break;
                auto n = read(buf.data(), buf.size());
                if (!n) return tl::unexpected(n.error().text);
                if (*n == 0) {
                    eof = true;
                    break;
                }
                begin = 0;
                end = *n;
            }
            const char* from = buf.data() + begin;
            const void* lf = std::memchr(from, '\n', end - begin);
            // The line takes bytes up to and including the line feed, or every unread byte when
            // there is none; a line longer than the buffer is gathered over several reads.
            const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1 : end - begin;
            line.append(from, take);
            begin += take;
            if (lf) break;
        }
        // Each line is checked before it is parsed, a last line without a line feed included, so
        // one bad byte fails the whole reply.
        if (!util::is_valid_utf8(line)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
        if (line.empty()) break;  // the end of the stream
        // Only the end is trimmed: a leading blank stays part of the key.
        std::string trimmed = util::trim_white_space("x" + line).substr(1);
        if (trimmed.empty()) break;
        const std::size_t eq = trimmed.find('=');
        // A line without '=' is skipped. The value is everything after the first '=', so "k=v=w"
        // gives ("k","v=w"), and repeated keys are all kept in order.
        if (eq == std::string::npos) continue;
        out.emplace_back(trimmed.substr(0, eq), trimmed.substr(eq + 1));
    }
    return out;
}

tl::expected<UapiReply, std::string> uapi_exchange(std::string_view request, const UapiIo& io,
                                                   std::stop_token stop) {
    int retries = 0;
    std::optional<os::Pipe> pipe;
    for (;;) {
        auto opened = io.open();
        if (opened) {
            pipe.emplace(std::move(*opened));
            break;
        }
        // Only a busy endpoint is retried, at most 50 more times, 100 ms apart (about 5 s in all);
        // any other error fails at once.
        if (os::is_busy(opened.error()) && retries < PIPE_BUSY_RETRIES) {
            ++retries;
            if (!io.sleep(PIPE_BUSY_RETRY_DELAY, stop)) return tl::unexpected("uapi: " + os::cancelled_error().text);
            continue;
        }
        return tl::unexpected("uapi: " + opened.error().text);
    }
    // The deadline starts once the connection is open, so busy retries do not count toward
    // UAPI_REPLY_TIMEOUT.
    pipe->set_deadline(std::chrono::steady_clock::now() + UAPI_REPLY_TIMEOUT);
    pipe->set_stop(stop);
    if (auto w = pipe->write_all(request); !w) return tl::unexpected("uapi write: " + w.error().text);
    auto reply = read_uapi_reply([&](char* b, std::size_t n) { return pipe->read(b, n); });
    if (!reply) return tl::unexpected("uapi read: " + reply.error());
    return reply;
}

tl::expected<UapiReply, std::string> uapi_exchange(std::string_view request, std::stop_token stop) {
    return uapi_exchange(request, system_uapi_io(), std::move(stop));
}

std::string build_uapi_set(const TunnelConfig& c) {
    std::string s = "set=1\n";
    s += "private_key=" + c.private_key + "\n";
    for (const auto& [k, v] : c.extra) s += k + "=" + v + "\n";
    s += "replace_peers=true\n";
    s += "public_key=" + c.public_key + "\n";
    if (c.preshared_key) s += "preshared_key=" + *c.preshared_key + "\n";
    s += "endpoint=" + to_string(c.endpoint.ip) + ":" + std::to_string(c.endpoint.port) + "\n";
    s += "persistent_keepalive_interval=" + std::to_string(c.keepalive) + "\n";
    s += "replace_allowed_ips=true\n";
    for (const Ipv4Net& n : c.allowed_ips) s += "allowed_ip=" + to_string(n.ip) + "/" + std::to_string(n.prefix) + "\n";
    // The empty line ends the request, just as an empty line ends the reply in read_uapi_reply.
    s += "\n";
    return s;
}

tl::expected<void, std::string> check_set_reply(const UapiReply& reply) {
    for (const auto& [k, v] : reply) {
        // Pairs before the first errno are ignored. "0" is success, and any other value fails with
        // that value in the text. A reply without errno, the empty one included, counts as no
        // answer.
        if (k != "errno") continue;
        if (v == "0") return {};
        return tl::unexpected("туннель не принял конфиг (errno " + v + ")");
    }
    return tl::unexpected(std::string("туннель не ответил"));
}

}  // namespace velmorant::tunnel
