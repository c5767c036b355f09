#pragma once
#include <memory>

namespace velmorant::tunnel {

// A running tunnel: the daemon's process and the host route added for it. Move-only;
// destroying it stops the daemon, waits for it and deletes the host route.
class TunnelHandle {
public:
    struct Parts;
    explicit TunnelHandle(std::unique_ptr<Parts> parts);
    TunnelHandle(TunnelHandle&&) noexcept;
    TunnelHandle& operator=(TunnelHandle&&) noexcept;
    ~TunnelHandle();

    // Whether the daemon has ended, asked without waiting; a failed query counts as ended.
    bool exited() const;

private:
    std::unique_ptr<Parts> parts_;
};

}  // namespace velmorant::tunnel
