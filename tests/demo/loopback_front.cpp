#include "demo/loopback_front.hpp"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>

namespace velmorant::testing {
namespace {

// Folds ASCII letters only, byte by byte; the unsigned cast keeps std::tolower defined for bytes
// above 127.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Headers that describe one hop only, or that httplib adds for its own handlers.
bool hop_header(const std::string& name) {
    const std::string n = lower(name);
    return n == "host" || n == "content-length" || n == "connection" || n == "keep-alive" ||
           n == "transfer-encoding" || n == "remote_addr" || n == "remote_port" || n == "local_addr" ||
           n == "local_port";
}

}  // namespace

X509_STORE* test_authority_store() {
    X509_STORE* store = X509_STORE_new();
    const std::string& pem = test_ca_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // Reads certificates one after another until none is left, so a bundle of several PEM blocks
    // is trusted whole. X509_STORE_add_cert takes its own reference, which is why the local one is
    // freed at once.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    BIO_free(bio);
    return store;
}

struct LoopbackFront::Impl {
    Impl(const std::string& cert, const std::string& key) : server(cert.c_str(), key.c_str()) {}
    httplib::SSLServer server;
    bool bound = false;
};

LoopbackFront::LoopbackFront(const FakeService& svc, int port, const std::string& cert_file,
                             const std::string& key_file)
    : impl_(std::make_unique<Impl>(cert_file, key_file)) {
    // Captures only the port number, so the handler does not depend on how long the FakeService
    // object lives. Each request builds its own client and its own new store.
    const auto pass_on = [target = svc.port()](const httplib::Request& req, httplib::Response& res) {
        httplib::SSLClient cli("127.0.0.1", target);
        cli.set_ca_cert_store(test_authority_store());
        cli.enable_server_certificate_verification(true);
        cli.set_read_timeout(30, 0);
        httplib::Request out;
        out.method = req.method;
        out.path = req.target;  // as sent: still percent-encoded, with its query
        // Dropping these lets httplib write its own Host, Content-Length and framing for the new
        // hop; every other header, Authorization included, is passed as received.
        for (const auto& [name, value] : req.headers)
            if (!hop_header(name)) out.headers.emplace(name, value);
        out.body = req.body;
        const auto answer = cli.send(out);
        // No answer covers a refused connection, a failed certificate check and the 30 s read
        // timeout alike.
        if (!answer) {
            res.status = 502;
            res.set_content(R"({"detail":"the demo service is not answering"})", "application/json");
            return;
        }
        res.status = answer->status;
        for (const auto& [name, value] : answer->headers)
            if (!hop_header(name)) res.headers.emplace(name, value);
        res.body = answer->body;
    };
    const std::string any = R"(/.*)";
    impl_->server.Get(any, pass_on);
    impl_->server.Post(any, pass_on);
    impl_->server.Put(any, pass_on);
    impl_->server.Patch(any, pass_on);
    impl_->server.Delete(any, pass_on);
    // Stays false when the certificate or key failed to load or the port is taken; serve() relies
    // on it and does not listen then.
    impl_->bound = impl_->server.is_valid() && impl_->server.bind_to_port("127.0.0.1", port);
}

LoopbackFront::~LoopbackFront() { stop(); }

bool LoopbackFront::ok() const { return impl_->bound; }

void LoopbackFront::serve() {
    if (impl_->bound) impl_->server.listen_after_bind();
}

void LoopbackFront::stop() { impl_->server.stop(); }

}  // namespace velmorant::testing
