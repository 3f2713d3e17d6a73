// The client's TLS path against the stand-in service behind a throw-away CA
// made here with the openssl tool.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tr/base/random.hpp"
#include "tr/rdv_client/operations.hpp"
#include "tr/test/rdv_test_service.hpp"

namespace tr::rdv_client {
namespace {

namespace fs = std::filesystem;

// Makes a fresh CA and a server certificate for each test and starts the service with them. The
// service is held by pointer because its configuration names files that exist only once SetUp has
// run openssl.
class TlsService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test runs at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("tr-rdv-tls-" + std::to_string(base::random_u64()));
    fs::create_directories(dir);
    std::ofstream(dir / "leaf.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    const std::string d = dir.string();
    // Creates the CA, then the server's key and request, then signs that request with the CA. The
    // `&&` chain stops at the first failing step and passes its status on.
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=tr-test-ca "
        ">/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 1 "
        "-extfile leaf.ext >/dev/null 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0) << "openssl could not make the test certificates";
    test::RdvServiceConfig config;
    config.cert_file = (dir / "leaf.pem").string();
    config.key_file = (dir / "leaf.key").string();
    service = std::make_unique<test::RdvTestService>(config);
    ASSERT_TRUE(service->start());
  }
  void TearDown() override {
    // Stops the service before its certificate files are deleted.
    service.reset();
    std::error_code ec;
    // The error_code overload does not throw when files cannot be removed.
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  std::unique_ptr<test::RdvTestService> service;
};

TEST_F(TlsService, TrustedCaCarriesSignedRequests) {
  RdvClientOptions options;
  options.ca_file = (dir / "ca.pem").string();
  auto client = rdv_healthz(service->base_url(), options);
  ASSERT_TRUE(client) << client.error().message();
  auto key = DeviceKey::generate();
  auto reg = rdv_register(**client, key, "Studio", kThisPlatform);
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_TRUE(rdv_code(**client, key, reg->device_id));
}

TEST_F(TlsService, UnknownCaIsRefused) {
  auto client = rdv_healthz(service->base_url());  // the system store does not know the test CA
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, RdvError::Kind::Unreachable);
  // The TLS handshake fails before any HTTP request is sent, so the service counts none.
  EXPECT_EQ(service->request_count("/healthz"), 0u);
}

}  // namespace
}  // namespace tr::rdv_client
