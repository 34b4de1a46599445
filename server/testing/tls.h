// TLS for the fakes: self-signed certificates made on the spot, and a relay
// that ends TLS on 127.0.0.1 and passes the plain bytes to a fake's port.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::testing {

struct TestCert {
  std::string cert_pem, key_pem;
};

// A self-signed certificate (its own authority, valid from an hour ago for a
// day) with an EC P-256 key, for these names: DNS names, or address literals
// as IP entries. The first name is also the common name.
TestCert MakeSelfSignedCert(const std::vector<std::string>& names);

// Accepts TLS connections with the given certificate and relays each one to
// 127.0.0.1:plainPort; an end on either side is passed on (TLS close_notify
// to the plain side's end of sending, and back).
class TlsRelay {
 public:
  TlsRelay(int plainPort, const TestCert& cert);
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  int Port() const { return port_; }
  // The server name (SNI) the last client sent in a completed handshake ("" for none).
  std::string ServerName() const;
  // Handshakes completed and failed so far.
  int Handshakes() const { return handshakes_; }
  int Failures() const { return failures_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> handshakes_{0}, failures_{0};
  std::thread thread_;
};

}  // namespace pelmora::testing
