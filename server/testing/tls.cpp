/*
 * Makes throwaway TLS material with OpenSSL and runs a Boost.Asio relay that ends TLS on loopback
 * and forwards the plain bytes to a local port. MakeSelfSignedCert builds an EC key and a
 * self-issued authority certificate and exports both as PEM. TlsRelay loads that PEM, listens on a
 * free port and runs its io_context on one thread. Each accepted socket becomes a shared Conn that
 * shakes hands, connects to the plain port, then pumps both directions, kept alive by the
 * shared_ptr copies in its pending handlers.
 */
#include "testing/tls.h"

#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace pelmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Memory BIO data is not NUL-terminated, so the returned length bounds the copy.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

void addExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are both x, as the certificate signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  must(ext != nullptr, "extension");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert MakeSelfSignedCert(const std::vector<std::string>& names) {
  must(!names.empty(), "no names");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  must(key != nullptr, "key");
  X509* x = X509_new();
  // Zero-based, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER INTEGER serial positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, subject);
  std::string san;
  for (const auto& n : names) {
    beast::error_code ec;
    asio::ip::make_address(n, ec);
    san += (san.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
  }
  addExt(x, NID_basic_constraints, "critical,CA:TRUE");
  addExt(x, NID_subject_key_identifier, "hash");
  addExt(x, NID_subject_alt_name, san);
  // X509_sign returns the signature length, zero on failure.
  must(X509_sign(x, key, EVP_sha256()) > 0, "signing");

  TestCert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.cert_pem = bioText(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  // Null cipher writes the key unencrypted.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bioText(b);
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Destroyed in reverse: the acceptor, then the io_context with every pending
// handler and the connections they hold, then the TLS settings.
struct TlsRelay::Impl {
  ssl::context tls{ssl::context::tls_server};
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  tcp::endpoint plain;
  std::atomic<int>* handshakes = nullptr;
  std::atomic<int>* failures = nullptr;
  // Guards server_name, written on the relay thread and read by ServerName.
  std::mutex mu;
  std::string server_name;
};

namespace {

// One relayed connection. Everything runs on the relay's one thread.
struct Conn : std::enable_shared_from_this<Conn> {
  TlsRelay::Impl* relay;
  beast::ssl_stream<tcp::socket> tls;
  tcp::socket plain;
  char from_tls[16384], from_plain[16384];

  // The plain socket uses the relay's io_context, so every handler runs on its single thread.
  Conn(TlsRelay::Impl* r, tcp::socket s) : relay(r), tls(std::move(s), relay->tls), plain(relay->ioc) {}

  void start() {
    tls.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        ++*self->relay->failures;
        return self->abort();
      }
      // Null when the client sent no SNI, stored as "".
      const char* name = SSL_get_servername(self->tls.native_handle(), TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard g(self->relay->mu);
        self->relay->server_name = name ? name : "";
      }
      ++*self->relay->handshakes;
      // The fake is contacted only after a successful handshake; both pumps start once connected.
      self->plain.async_connect(self->relay->plain, [self](beast::error_code ec) {
        if (ec) return self->abort();
        self->pumpTls();
        self->pumpPlain();
      });
    });
  }

  // Client to fake; the client's close_notify ends the fake's input.
  void pumpTls() {
    tls.async_read_some(asio::buffer(from_tls), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        // eof is the client's close_notify; shutting down only the send side lets the fake still
        // answer, and no new read is queued for this direction.
        if (ec != asio::error::eof) return self->abort();
        beast::error_code e;
        self->plain.shutdown(tcp::socket::shutdown_send, e);
        return;
      }
      asio::async_write(self->plain, asio::buffer(self->from_tls, n), [self](beast::error_code ec, size_t) {
        if (ec) return self->abort();
        self->pumpTls();
      });
    });
  }

  // Fake to client; the fake's end becomes a TLS close_notify, then the end.
  void pumpPlain() {
    plain.async_read_some(asio::buffer(from_plain), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        // Any read error, end of input included, sends close_notify first; abort follows whatever
        // the shutdown's outcome.
        return self->tls.async_shutdown([self](beast::error_code) { self->abort(); });
      }
      asio::async_write(self->tls, asio::buffer(self->from_plain, n), [self](beast::error_code ec, size_t) {
        if (ec) return self->abort();
        self->pumpPlain();
      });
    });
  }

  // Closing both sockets makes their pending operations finish with errors, so the last handler
  // holding self releases the Conn.
  void abort() {
    beast::error_code e;
    beast::get_lowest_layer(tls).close(e);
    plain.close(e);
  }
};

// Re-arms after each accepted socket; an accept error ends accepting.
void acceptNext(TlsRelay::Impl* r) {
  r->acceptor.async_accept([r](beast::error_code ec, tcp::socket s) {
    if (ec) return;
    std::make_shared<Conn>(r, std::move(s))->start();
    acceptNext(r);
  });
}

}  // namespace

TlsRelay::TlsRelay(int plainPort, const TestCert& cert) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->tls.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  impl_->plain = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(plainPort));
  impl_->handshakes = &handshakes_;
  impl_->failures = &failures_;
  // Port 0 lets the kernel pick a free port, read back below.
  tcp::endpoint here(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(here.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(here);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before run starts, so the io_context has work and run does not return at once.
  acceptNext(impl_.get());
  thread_ = std::thread([r = impl_.get()] { r->ioc.run(); });
}

TlsRelay::~TlsRelay() {
  // run returns and queued handlers never run; they and their connections are destroyed with Impl.
  impl_->ioc.stop();
  thread_.join();
}

std::string TlsRelay::ServerName() const {
  std::lock_guard g(impl_->mu);
  return impl_->server_name;
}

}  // namespace pelmora::testing
