#pragma once
// An HTTPS front on a fixed loopback port that passes every request on to a FakeService and its
// answer back, so that a program built with a fixed service address and a fixed authority can
// talk to the service model (whose own port and authority change with every run).
//
// Usage:
//     FakeService svc;
//     LoopbackFront front(svc, 47443, "server.crt", "server.key");   // blocks in serve()
//     if (!front.ok()) ... the port is taken or the files are unreadable ...
//     front.serve();

#include <openssl/x509.h>

#include <memory>
#include <string>

#include "fixtures/fake_service.hpp"

namespace velmorant::testing {

// A new certificate store trusting the run's test authority; the client given it owns it.
X509_STORE* test_authority_store();

class LoopbackFront {
public:
    // Listens on 127.0.0.1:`port` with the PEM certificate chain and key at the paths given.
    LoopbackFront(const FakeService& svc, int port, const std::string& cert_file, const std::string& key_file);
    ~LoopbackFront();
    LoopbackFront(const LoopbackFront&) = delete;
    LoopbackFront& operator=(const LoopbackFront&) = delete;

    // False when the certificate could not be loaded or the port could not be bound.
    bool ok() const;
    // Answers requests until stop() is called from another thread.
    void serve();
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmorant::testing
