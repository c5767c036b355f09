#include "tunnel/tunnel_handle.hpp"

namespace velmorant::tunnel {

struct TunnelHandle::Parts {};

TunnelHandle::TunnelHandle(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
TunnelHandle::TunnelHandle(TunnelHandle&&) noexcept = default;
TunnelHandle& TunnelHandle::operator=(TunnelHandle&&) noexcept = default;
TunnelHandle::~TunnelHandle() = default;

bool TunnelHandle::exited() const { return true; }

}  // namespace velmorant::tunnel
