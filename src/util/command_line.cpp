/*
 * Joins arguments into one Windows command line, quoting where needed and doubling backslashes
 * only where they precede a quote.
 */
#include "util/command_line.hpp"

namespace velmorant::util {

std::string windows_command_line(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
            out += a;
            continue;
        }
        out += '"';
        std::size_t backslashes = 0;
        for (const char ch : a) {
            if (ch == '\\') {
                ++backslashes;
                continue;
            }
            // Backslashes before a quote are doubled, plus one to escape the quote itself: a\"b
            // becomes "a\\\"b".
            if (ch == '"') out.append(backslashes * 2 + 1, '\\');
            else out.append(backslashes, '\\');
            backslashes = 0;
            out += ch;
        }
        // Trailing backslashes are doubled so the closing quote stays a quote: "a b\" is written
        // as "a b\\".
        out.append(backslashes * 2, '\\');
        out += '"';
    }
    return out;
}

}  // namespace velmorant::util
