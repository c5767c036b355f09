/*
 * Builds and runs the netsh commands that configure the tunnel adapter. netsh_commands turns a
 * TunnelConfig into an ordered list of command texts. run_netsh splits one text into arguments and
 * runs the program through os::run_program. apply_interface_settings runs the list in order,
 * checks for a stop around each run, and ignores failures of commands that do not count.
 */
#include "tunnel/netsh.hpp"

#include "tunnel/tunnel_os.hpp"
#include "tunnel/uapi.hpp"
#include "util/utf8.hpp"

namespace velmorant::tunnel {

std::string prefix_mask(std::uint8_t prefix) {
    // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined. For 24 the
    // mask is ~((1<<8)-1) = 0xFFFFFF00, which prints as 255.255.255.0.
    const std::uint32_t m = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((std::uint32_t{1} << (32 - prefix)) - 1);
    return to_string(Ipv4::from(m));
}

std::vector<std::string> split_command(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The run length comes from the UTF-8 lead byte; a stray continuation byte counts as one
        // byte. The min keeps a sequence cut off at the end of the text inside it.
        const std::size_t len = std::min<std::size_t>(c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1, text.size() - i);
        const std::string_view ch = text.substr(i, len);
        i += len;
        // A character is a separator when trimming white space removes all of it.
        if (util::trim_white_space(ch).empty()) {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
        } else {
            word += ch;
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

std::vector<NetshCommand> netsh_commands(const TunnelConfig& c) {
    const std::string name(TUNNEL_NAME);
    std::vector<NetshCommand> out;
    out.push_back({"interface ipv4 set address name=" + name + " source=static address=" + to_string(c.address) +
                       " mask=" + prefix_mask(c.prefix) + " store=active",
                   true});
    out.push_back({"interface ipv4 set subinterface " + name + " mtu=" + std::to_string(c.mtu) + " store=active", true});
    out.push_back({"interface ipv4 set interface " + name + " metric=0 store=active", true});
    for (std::size_t i = 0; i < c.dns.size(); ++i) {
        // The first server uses "set", which replaces the list, and it counts. Later servers are
        // added at index i+1 and may fail without ending the bring-up. With no servers, no DNS
        // command is made.
        if (i == 0)
            out.push_back({"interface ipv4 set dnsservers name=" + name + " source=static address=" +
                               to_string(c.dns[i]) + " validate=no",
                           true});
        else
            out.push_back({"interface ipv4 add dnsservers name=" + name + " address=" + to_string(c.dns[i]) +
                               " index=" + std::to_string(i + 1) + " validate=no",
                           false});
    }
    return out;
}

tl::expected<void, std::string> run_netsh(const std::filesystem::path& program, std::string_view text,
                                          std::chrono::milliseconds limit, std::stop_token stop) {
    auto run = os::run_program(program, split_command(text), limit, std::move(stop));
    // This case covers a failure to start or finish the run, not a non-zero exit code, which is
    // handled below.
    if (!run) return tl::unexpected("netsh: " + run.error().text);
    if (run->exit_code == 0) return {};
    return tl::unexpected("netsh " + std::string(text) + ": " +
                          util::trim_white_space(util::decode_utf8_lossy(run->out)));
}

tl::expected<void, std::string> apply_interface_settings(const std::filesystem::path& program,
                                                         const TunnelConfig& config, std::stop_token stop) {
    const auto stopped = [] { return tl::unexpected("netsh: " + os::cancelled_error().text); };
    for (const NetshCommand& cmd : netsh_commands(config)) {
        if (stop.stop_requested()) return stopped();
        auto r = run_netsh(program, cmd.text, NETSH_RUN_LIMIT, stop);
        // A stop during the run ends it even when the command does not count, so a run that was
        // stopped never looks like success.
        if (stop.stop_requested()) return stopped();
        if (!r && cmd.counts) return r;
    }
    return {};
}

}  // namespace velmorant::tunnel
