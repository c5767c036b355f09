// The window shell of the Windows build hosts WebView2, whose SDK is not available to this
// build; the seam stays here, and building the window application fails with a clear text.
#include "shell/window.hpp"

namespace velmorant::shell {

tl::expected<std::unique_ptr<WindowApp>, std::string> Builder::build(Context) && {
    return tl::unexpected(std::string("the WebView2 window shell is not part of this build"));
}

}  // namespace velmorant::shell
