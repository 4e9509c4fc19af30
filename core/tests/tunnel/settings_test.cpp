/*
 * Tests how relay settings are built from the relay value and the CA file path, and how a TLS
 * client context is made from those settings. relay_settings takes the raw relay value and the CA
 * path, either of which may be null, and returns either settings or an error whose message is
 * matched exactly. relay_tls_context turns the settings into a context, and the tests inspect its
 * native OpenSSL handle directly. The shared-context test also creates and uses the same context
 * from four threads at once.
 */
#include "tunnel/detail/relay_tls.hpp"

#include "support/temp_dir.hpp"
#include "tunnel/support.hpp"
#include "tunnel/test_relay.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lanternquill::tunnel {
namespace {

TEST(RelaySettings, TheDefaultIsTheBuiltInRelayTrustingTheBuiltInAuthorities) {
  // A null relay value and an empty CA path both fall back to the defaults: the built-in host on
  // port 443, trusting the built-in anchors.
  const auto settings = tunnel::relay_settings(nullptr, "");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->host, tunnel::default_relay_host);
  EXPECT_EQ(settings->port, 443);
  // Port 443 is left out of the authority, so the authority is the bare host name.
  EXPECT_EQ(settings->authority(), "relay.lanternquill.net");
  EXPECT_FALSE(tunnel::builtin_trust_anchors().empty());
  auto context = tunnel::relay_tls_context(*settings);
  ASSERT_TRUE(context) << context.error().message();
}

// The built-in anchors are parsed once: every context of the same anchors is the same OpenSSL
// context, with the one verification setup, and contexts made and used on several threads at
// once share it (AddressSanitizer checks the references).
TEST(RelayTlsContext, TheSameAnchorsGiveOneSharedContext) {
  const auto settings = tunnel::default_relay_settings();
  auto first = tunnel::relay_tls_context(settings);
  auto again = tunnel::relay_tls_context(settings);
  ASSERT_TRUE(first && again);
  // Equal native handles show that the second call reused the first context instead of building
  // another one.
  EXPECT_EQ(first->native_handle(), again->native_handle());
  SSL_CTX* native = first->native_handle();
  EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(native), TLS1_3_VERSION);
  const int anchors = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(native)));
  // More than one stored anchor shows that the whole built-in list was loaded, not just its first
  // entry.
  EXPECT_GT(anchors, 1);
  EXPECT_LE(anchors, static_cast<int>(tunnel::builtin_trust_anchors().size()));  // twice listed: once kept

  auto other_settings = settings;
  // With only the first built-in anchor, the trust differs, so these settings must get a context
  // of their own.
  other_settings.trust_anchors = std::string(tunnel::builtin_trust_anchors().front());
  auto other = tunnel::relay_tls_context(other_settings);
  ASSERT_TRUE(other);
  EXPECT_NE(other->native_handle(), first->native_handle()) << "other anchors, another context";
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(other->native_handle()))), 1);

  std::vector<std::thread> threads;
  std::atomic<int> shared{0};
  // Four threads each run twenty rounds, which gives the 80 expected below; a missing context or a
  // failed connection setup skips the increment, so the count falls short.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        auto context = tunnel::relay_tls_context(settings);
        if (!context) {
          continue;
        }
        SSL* connection = SSL_new(context->native_handle());
        if (connection != nullptr && tunnel::expect_relay_peer(connection, settings)) {
          ++shared;
        }
        // SSL_free does nothing on a null pointer, so this runs whether or not SSL_new succeeded.
        SSL_free(connection);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(shared, 80);
}

TEST(RelaySettings, TheRelayVariableTakesAHostAndAnOptionalPort) {
  struct Case {
    const char* value;
    std::optional<std::string> authority;  // nothing: refused
    std::string host;
  };
  // Port 443 is dropped from the authority while other ports are kept. Brackets mark an IPv6
  // literal: they are stripped from host but kept in authority. A bare IPv6 literal, port 0 or
  // above 65535, an empty or non-numeric port, an empty host, a space, a path and a bracketed name
  // are all refused.
  const std::vector<Case> cases{
      {"relay.example", "relay.example", "relay.example"},
      {"relay.example:443", "relay.example", "relay.example"},
      {"relay.example:8443", "relay.example:8443", "relay.example"},
      {"localhost:1", "localhost:1", "localhost"},
      {"127.0.0.1:9000", "127.0.0.1:9000", "127.0.0.1"},
      {"[::1]:9000", "[::1]:9000", "::1"},
      {"[::1]", "[::1]", "::1"},
      {"::1", std::nullopt, ""},
      {"relay.example:0", std::nullopt, ""},
      {"relay.example:65536", std::nullopt, ""},
      {"relay.example:", std::nullopt, ""},
      {"relay.example:12x", std::nullopt, ""},
      {":443", std::nullopt, ""},
      {"relay example", std::nullopt, ""},
      {"relay.example/path", std::nullopt, ""},
      {"[relay.example]:1", std::nullopt, ""},
      {"[::1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A null CA path keeps the built-in anchors, so only the relay value is under test here.
    const auto settings = tunnel::relay_settings(c.value, nullptr);
    ASSERT_EQ(settings.has_value(), c.authority.has_value());
    if (settings) {
      EXPECT_EQ(settings->authority(), *c.authority);
      EXPECT_EQ(settings->host, c.host);
    } else {
      // Every refused value gets the same message, which quotes the raw value.
      EXPECT_EQ(settings.error().message(),
                std::string("LANTERNQUILL_RELAY must be host or host:port, not \"") + c.value + "\"");
    }
  }
}

TEST(RelaySettings, TheCaVariableReplacesTheBuiltInAuthorities) {
  testing::TempDir dir;
  testing::TestCa ca;
  const auto file = dir.path() / "ca.pem";
  testing::write_file(file, ca.certificate_pem());
  // The CA file's contents become the trust anchors unchanged, replacing the built-in list.
  const auto settings = tunnel::relay_settings("localhost:1", file.c_str());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->trust_anchors, ca.certificate_pem());

  const auto missing = tunnel::relay_settings(nullptr, (dir.path() / "none.pem").c_str());
  ASSERT_FALSE(missing);
  // A read failure carries the system's error text and number; for a missing file these are the
  // no-such-file text and 2.
  EXPECT_EQ(missing.error().message(), "cannot read LANTERNQUILL_RELAY_CA " + (dir.path() / "none.pem").string() +
                                           ": No such file or directory (os error 2)");

  // A file that can be read but holds no PEM certificate is refused with its own message, separate
  // from an unreadable file.
  testing::write_file(file, "no certificate here\n");
  const auto empty = tunnel::relay_settings(nullptr, file.c_str());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "LANTERNQUILL_RELAY_CA " + file.string() + " holds no certificate");
}

}  // namespace
}  // namespace lanternquill::tunnel
