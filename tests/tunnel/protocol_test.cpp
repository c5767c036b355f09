/*
 * Unit tests for the tunnel's daemon protocol and command building: reading key=value control
 * replies from a chunked stream, retrying a busy control endpoint, composing the set request and
 * judging its reply, building netsh command lines and masks, splitting default routes, and
 * formatting exit statuses. Each test drives the code with fixed input and compares against exact
 * expected text or values.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tunnel/netsh.hpp"
#include "tunnel/routes.hpp"
#include "tunnel/tunnel_handle.hpp"
#include "tunnel/uapi.hpp"

namespace velmorant::tunnel {
namespace {

// Feeds `data` in pieces of at most `chunk` bytes.
ReadFn feed(std::string data, std::size_t chunk = 3) {
    // The position sits behind a shared pointer because the lambda is not mutable, so it cannot
    // change a captured count; copies of the ReadFn also share one position.
    auto pos = std::make_shared<std::size_t>(0);
    return [data = std::move(data), chunk, pos](char* buf, std::size_t len) -> tl::expected<std::size_t, os::OsError> {
        // Returns 0 once the data is used up, which the reader treats as the stream's end; for
        // example, "errno=0\nx=1" with chunk 3 reads 3, 3, 3, 2, then 0.
        const std::size_t n = std::min({chunk, len, data.size() - *pos});
        std::memcpy(buf, data.data() + *pos, n);
        *pos += n;
        return n;
    };
}

TEST(UapiReply, LinesPairsAndEnds) {
    const auto r = read_uapi_reply(feed("a=b=c\r\nno equals sign\n errno=0\nk= v \nempty=\n\nafter=1\n"));
    ASSERT_TRUE(r);
    // The line is split at its first '=' only; a line without '=' is dropped; the key keeps its
    // leading blank; the value keeps its leading blank but loses its trailing one; the empty line
    // ends the reply, so "after=1" is never read.
    const UapiReply want{{"a", "b=c"}, {" errno", "0"}, {"k", " v"}, {"empty", ""}};
    EXPECT_EQ(*r, want);
    // Closed without a blank line: what came is the reply.
    EXPECT_EQ(*read_uapi_reply(feed("errno=0\nx=1")), (UapiReply{{"errno", "0"}, {"x", "1"}}));
    // A line of blanks ends the reply like an empty one.
    EXPECT_EQ(*read_uapi_reply(feed("x=1\n   \t\ny=2\n\n")), (UapiReply{{"x", "1"}}));
    EXPECT_TRUE(read_uapi_reply(feed(""))->empty());
    // A line longer than the read buffer is still one line.
    const std::string long_value(UAPI_READ_BUFFER * 2 + 5, 'v');
    // The chunk of 5000 lets each read fill whatever length the reader asks for.
    EXPECT_EQ(*read_uapi_reply(feed("k=" + long_value + "\n\n", 5000)), (UapiReply{{"k", long_value}}));
}

TEST(UapiReply, FailuresOfTheStream) {
    // One byte that is not valid UTF-8 fails the whole reply, even after a good line.
    EXPECT_EQ(read_uapi_reply(feed("ok=1\nbad=\xff\n\n")).error(), "stream did not contain valid UTF-8");
    const ReadFn broken = [](char*, std::size_t) -> tl::expected<std::size_t, os::OsError> {
        return tl::unexpected(os::OsError{5, "Access is denied. (os error 5)"});
    };
    // A read error's text comes back unchanged, without any prefix.
    EXPECT_EQ(read_uapi_reply(broken).error(), "Access is denied. (os error 5)");
}

TEST(UapiExchange, BusyEndpointIsRetriedFiftyTimes) {
    int opens = 0, sleeps = 0;
    // The busy error's code differs per platform; only its text is compared below.
    const os::OsError busy{
#ifdef _WIN32
        231,
#else
        11,
#endif
        "All pipe instances are busy. (os error 231)"};
    UapiIo io{[&]() -> tl::expected<os::Pipe, os::OsError> {
                  ++opens;
                  return tl::unexpected(busy);
              },
              [&](std::chrono::milliseconds d, std::stop_token stop) {
                  EXPECT_EQ(d, std::chrono::milliseconds(100));
                  ++sleeps;
                  // Returning false tells the exchange to stop retrying.
                  return !stop.stop_requested();
              }};
    EXPECT_EQ(uapi_exchange(UAPI_GET, io).error(), "uapi: " + busy.text);
    // 51 opens are the first try plus 50 retries, and each retry follows one 100 ms sleep.
    EXPECT_EQ(opens, 51);
    EXPECT_EQ(sleeps, 50);

    // A stop ends the retries at their next sleep.
    opens = sleeps = 0;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(uapi_exchange(UAPI_GET, io, stop.get_token()).error(), "uapi: " + os::cancelled_error().text);
    EXPECT_EQ(opens, 1);
    // With the stop already requested, the first sleep returns false, so one open and one sleep
    // give the cancelled error.
    EXPECT_EQ(sleeps, 1);

    opens = sleeps = 0;
    io.open = [&]() -> tl::expected<os::Pipe, os::OsError> {
        ++opens;
        return tl::unexpected(os::OsError{2, "The system cannot find the file specified. (os error 2)"});
    };
    // An error other than busy is not retried: one open and no sleep.
    EXPECT_EQ(uapi_exchange(UAPI_GET, io).error(), "uapi: The system cannot find the file specified. (os error 2)");
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(sleeps, 0);
}

TunnelConfig sample() {
    TunnelConfig c;
    c.private_key = "aa";
    c.public_key = "bb";
    return c;
}

TEST(BuildUapiSet, LinesInOrder) {
    TunnelConfig c = sample();
    c.extra = {{"jc", "4"}, {"h1", "x"}};
    c.preshared_key = "cc";
    c.endpoint = SocketV4{*parse_ipv4("203.0.113.5"), 51820};
    c.keepalive = 0;
    c.allowed_ips = {{Ipv4{}, 0}, {*parse_ipv4("10.1.2.3"), 8}};
    EXPECT_EQ(build_uapi_set(c),
              "set=1\nprivate_key=aa\njc=4\nh1=x\nreplace_peers=true\npublic_key=bb\npreshared_key=cc\n"
              "endpoint=203.0.113.5:51820\npersistent_keepalive_interval=0\nreplace_allowed_ips=true\n"
              "allowed_ip=0.0.0.0/0\nallowed_ip=10.1.2.3/8\n\n");
    EXPECT_EQ(build_uapi_set(sample()),
              "set=1\nprivate_key=aa\nreplace_peers=true\npublic_key=bb\nendpoint=0.0.0.0:0\n"
              "persistent_keepalive_interval=25\nreplace_allowed_ips=true\n\n");
}

TEST(SetReply, FirstErrnoDecides) {
    EXPECT_TRUE(check_set_reply({{"errno", "0"}}));
    EXPECT_EQ(check_set_reply({{"errno", "1"}}).error(), "туннель не принял конфиг (errno 1)");
    // Only the first errno key counts, so a later "0" cannot rescue a failure.
    EXPECT_EQ(check_set_reply({{"errno", "5"}, {"errno", "0"}}).error(), "туннель не принял конфиг (errno 5)");
    for (const char* v : {"", "00", " 0"})
        EXPECT_EQ(check_set_reply({{"errno", v}}).error(), std::string("туннель не принял конфиг (errno ") + v + ")");
    EXPECT_EQ(check_set_reply({}).error(), "туннель не ответил");
    // Keys must match exactly, so " errno" and "Errno" count as no reply.
    EXPECT_EQ(check_set_reply({{" errno", "0"}, {"Errno", "0"}}).error(), "туннель не ответил");
}

TEST(Netsh, MasksAndArguments) {
    EXPECT_EQ(prefix_mask(0), "0.0.0.0");
    // The mask sets the top n bits: a prefix of 1 gives 128.0.0.0.
    EXPECT_EQ(prefix_mask(1), "128.0.0.0");
    EXPECT_EQ(prefix_mask(24), "255.255.255.0");
    EXPECT_EQ(prefix_mask(32), "255.255.255.255");
    // Splitting also treats the no-break space and the ideographic space as blanks, and drops
    // empty pieces.
    EXPECT_EQ(split_command("  a  b\t\u00a0c \u3000"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(split_command(" \n ").empty());
}

std::vector<std::string> texts(const TunnelConfig& c) {
    std::vector<std::string> out;
    // Commands whose failure does not count are tagged so that the tests can see the flag.
    for (const auto& cmd : netsh_commands(c)) out.push_back(cmd.text + (cmd.counts ? "" : " [ignored]"));
    return out;
}

TEST(Netsh, CommandTexts) {
    TunnelConfig c = sample();
    c.address = *parse_ipv4("10.0.0.2");
    c.prefix = 24;
    // Without DNS there are three commands, with an MTU of 1360 and a metric of 0.
    EXPECT_EQ(texts(c), (std::vector<std::string>{
                            "interface ipv4 set address name=velmorant source=static address=10.0.0.2 "
                            "mask=255.255.255.0 store=active",
                            "interface ipv4 set subinterface velmorant mtu=1360 store=active",
                            "interface ipv4 set interface velmorant metric=0 store=active"}));
    c.dns = {*parse_ip("10.0.0.1")};
    EXPECT_EQ(texts(c).back(), "interface ipv4 set dnsservers name=velmorant source=static address=10.0.0.1 validate=no");
    EXPECT_EQ(texts(c).size(), 4u);
    c.dns = {*parse_ip("10.0.0.1"), *parse_ip("10.0.0.3"), *parse_ip("2001:db8::53")};
    const auto t = texts(c);
    ASSERT_EQ(t.size(), 6u);
    // The second and later servers use "add" with an index starting at 2, IPv6 ones included, and
    // are marked as not counting.
    EXPECT_EQ(t[4], "interface ipv4 add dnsservers name=velmorant address=10.0.0.3 index=2 validate=no [ignored]");
    EXPECT_EQ(t[5], "interface ipv4 add dnsservers name=velmorant address=2001:db8::53 index=3 validate=no [ignored]");
}

TEST(Routes, DefaultNetworksSplit) {
    const std::vector<Ipv4Net> in{{*parse_ipv4("10.1.2.3"), 0}, {*parse_ipv4("10.0.0.0"), 8}, {Ipv4{}, 0}};
    const std::vector<Ipv4Net> want{{Ipv4{}, 1},
                                    {*parse_ipv4("128.0.0.0"), 1},
                                    {*parse_ipv4("10.0.0.0"), 8},
                                    {Ipv4{}, 1},
                                    {*parse_ipv4("128.0.0.0"), 1}};
    EXPECT_EQ(split_default_routes(in), want);
    EXPECT_TRUE(split_default_routes({}).empty());
    EXPECT_TRUE(ipv6_default_routes(false).empty());
    const auto v6 = ipv6_default_routes(true);
    ASSERT_EQ(v6.size(), 2u);
    EXPECT_EQ(to_string(v6[0].ip), "::");
    EXPECT_EQ(to_string(v6[1].ip), "8000::");
    EXPECT_EQ(v6[1].prefix, 1);
}

TEST(ExitStatus, DecimalOrHex) {
    EXPECT_EQ(exit_status_text(1), "exit code: 1");
    EXPECT_EQ(exit_status_text(0), "exit code: 0");
    EXPECT_EQ(exit_status_text(2147483647u), "exit code: 2147483647");
    // Values up to 2147483647 print in decimal; from 0x80000000 upward they print as lowercase
    // hex.
    EXPECT_EQ(exit_status_text(3221225781u), "exit code: 0xc0000135");
    EXPECT_EQ(exit_status_text(0x80000000u), "exit code: 0x80000000");
}

}  // namespace
}  // namespace velmorant::tunnel
