#include "tunnel/detail/identity.hpp"

#include "support/temp_dir.hpp"
#include "tunnel/support.hpp"
#include "tunnel/test_relay.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lanternquill::tunnel {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every file of a folder with its content.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = read_file(entry.path()).value_or("?");
  }
  return files;
}

class IdentityFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    issued_ = ca_.issue({"t1.relay.test", "*.t1.relay.test"});
    complete_ = {
        {"tunnel.json", R"({"id":"tunnel-1","hostname":"t1.relay.test","certificateExpiry":"2030-01-01"})"},
        {"token", "token-1"},
        {"private-key.pem", issued_.key},
        {"certificate.pem", issued_.certificate},
        {"chain.pem", ca_.certificate_pem()},
    };
  }

  // The complete set with `changes` applied: a file's new content, or nothing to remove it.
  void store(const std::map<std::string, std::optional<std::string>>& changes) {
    auto files = complete_;
    for (const auto& [name, content] : changes) {
      if (content) {
        files[name] = *content;
      } else {
        files.erase(name);
      }
    }
    for (const auto& [name, content] : files) {
      write_file(dir_.path() / name, content);
    }
  }

  testing::TestCa ca_;
  testing::PemIdentity issued_;
  std::map<std::string, std::string> complete_;
  TempDir dir_;
};

TEST_F(IdentityFiles, LoadGivesAnIdentityOnlyWhenEveryPartReads) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> changes;
    std::optional<std::string> token;  // the loaded token; nothing: no identity
  };
  const std::string pending = R"({"id":"tunnel-1","hostname":"t1.relay.test","csr":"x"})";
  const std::vector<Case> cases{
      {"the complete set", {}, "token-1"},
      {"a token with a final line feed", {{"token", "token-1\n"}}, "token-1"},
      {"a token among blanks", {{"token", " \t token-1 \r\n"}}, "token-1"},
      {"a token among Unicode white space", {{"token", "\xC2\xA0token-1\xE3\x80\x80\xE2\x80\xA8"}}, "token-1"},
      {"an empty token", {{"token", ""}}, ""},
      {"a token with a line break inside", {{"token", "tok\r\nen"}}, std::nullopt},
      {"more keys in tunnel.json", {{"tunnel.json", R"({"a":1,"id":"tunnel-1","hostname":"t1.relay.test","b":[]})"}},
       "token-1"},
      {"a host name in capitals", {{"tunnel.json", R"({"id":"tunnel-1","hostname":"T1.Relay-X.test"})"}}, "token-1"},
      {"an id that is a number", {{"tunnel.json", R"({"id":1,"hostname":"t1.relay.test"})"}}, std::nullopt},
      {"no host name", {{"tunnel.json", R"({"id":"tunnel-1"})"}}, std::nullopt},
      {"a null host name", {{"tunnel.json", R"({"id":"tunnel-1","hostname":null})"}}, std::nullopt},
      {"an array", {{"tunnel.json", R"(["tunnel-1","t1.relay.test"])"}}, std::nullopt},
      {"not JSON", {{"tunnel.json", "{"}}, std::nullopt},
      {"an id that climbs out of the path", {{"tunnel.json", R"({"id":"..","hostname":"t1.relay.test"})"}},
       std::nullopt},
      {"an id with a slash", {{"tunnel.json", R"({"id":"a/b","hostname":"t1.relay.test"})"}}, std::nullopt},
      {"an id with a query", {{"tunnel.json", R"({"id":"a?b","hostname":"t1.relay.test"})"}}, std::nullopt},
      {"a host name that is no DNS name", {{"tunnel.json", R"({"id":"tunnel-1","hostname":"t1.relay.test/x"})"}},
       std::nullopt},
      {"a host name with an empty label", {{"tunnel.json", R"({"id":"tunnel-1","hostname":"t1..test"})"}},
       std::nullopt},
      {"tunnel.json not UTF-8", {{"tunnel.json", "{\"id\":\"tunnel-1\",\"hostname\":\"t1.relay.test\",\"x\":\"\xFF\"}"}},
       std::nullopt},
      {"a chain that is not UTF-8", {{"chain.pem", "\xC0\xAF"}}, std::nullopt},
      {"no chain", {{"chain.pem", std::nullopt}}, std::nullopt},
      {"an empty chain", {{"chain.pem", ""}}, "token-1"},
      {"no certificate", {{"certificate.pem", std::nullopt}}, std::nullopt},
      {"no key", {{"private-key.pem", std::nullopt}}, std::nullopt},
      {"no token", {{"token", std::nullopt}}, std::nullopt},
      {"a pending tunnel only",
       {{"tunnel.json", std::nullopt}, {"certificate.pem", std::nullopt}, {"chain.pem", std::nullopt},
        {"pending.json", pending}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    store(c.changes);
    const auto before = contents(dir_.path());
    const auto identity = Identity::load(dir_.path());
    EXPECT_EQ(contents(dir_.path()), before);
    ASSERT_EQ(identity.has_value(), c.token.has_value());
    if (identity) {
      EXPECT_EQ(identity->token, *c.token);
      EXPECT_EQ(identity->id, "tunnel-1");
    }
  }
}

TEST_F(IdentityFiles, LoadKeepsThePemTextsVerbatim) {
  store({{"chain.pem", "\n" + ca_.certificate_pem() + "  \n"}});
  const auto identity = Identity::load(dir_.path());
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (Identity{"tunnel-1", "t1.relay.test", "token-1", issued_.key, issued_.certificate,
                                 "\n" + ca_.certificate_pem() + "  \n"}));
}

TEST_F(IdentityFiles, WritingReplacesALeftoverTemporaryAndEndsAt0600) {
  write_file(dir_.path() / "token.tmp", "half a token from an earlier failure that was longer");
  fs::permissions(dir_.path() / "token.tmp", fs::perms(0644));
  ASSERT_TRUE(tunnel::write_private_file(dir_.path(), "token", "new"));
  EXPECT_EQ(read_file(dir_.path() / "token"), "new");
  EXPECT_EQ(mode_of(dir_.path() / "token"), 0600U);
  EXPECT_FALSE(fs::exists(dir_.path() / "token.tmp"));
}

TEST_F(IdentityFiles, WritingIntoAMissingFolderFailsWithTheSystemsTextAndCreatesNothing) {
  const auto written = tunnel::write_private_file(dir_.path() / "tunnel", "token", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_.path() / "tunnel"));
}

TEST_F(IdentityFiles, TheAcceptorNamesWhatIsBroken) {
  const auto other = ca_.issue({"t1.relay.test"});
  const std::string broken = "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
  const std::string broken_key = "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string key;
    std::string certificate;
    std::string chain;
    std::string prefix;  // empty: an acceptor
  };
  const std::vector<Case> cases{
      {"certificate, key and chain", issued_.key, issued_.certificate, ca_.certificate_pem(), ""},
      {"an empty chain", issued_.key, issued_.certificate, "", ""},
      {"a certificate glued to its chain", issued_.key, issued_.certificate.substr(0, issued_.certificate.size() - 1),
       ca_.certificate_pem(), ""},
      {"no certificate at all", issued_.key, "", "", "bad tunnel certificate: "},
      {"a broken certificate", issued_.key, broken, "", "bad tunnel certificate: "},
      {"a broken chain", issued_.key, issued_.certificate, broken, "bad tunnel certificate: "},
      {"a key file holding only a certificate", issued_.certificate, issued_.certificate, "", "bad tunnel key: "},
      {"a broken key", broken_key, issued_.certificate, "", "bad tunnel key: "},
      {"a key that does not match the certificate", other.key, issued_.certificate, "", "bad tunnel certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Identity identity{"tunnel-1", "t1.relay.test", "token-1", c.key, c.certificate, c.chain};
    const auto acceptor = identity.acceptor();
    if (c.prefix.empty()) {
      ASSERT_TRUE(acceptor) << acceptor.error().message();
      EXPECT_TRUE(*acceptor);
      continue;
    }
    ASSERT_FALSE(acceptor);
    const std::string text = acceptor.error().message();
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_GT(text.size(), c.prefix.size()) << "the library's description is missing";
  }
}

TEST_F(IdentityFiles, TheAcceptorServesTls12And13WithoutAlpn) {
  const Identity identity{"tunnel-1", "t1.relay.test", "token-1", issued_.key, issued_.certificate, ""};
  auto acceptor = identity.acceptor();
  ASSERT_TRUE(acceptor) << acceptor.error().message();
  const auto seen = testing::tls_handshake(*acceptor, ca_.certificate_pem(), "abc.t1.relay.test");
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.version, "TLSv1.3");
  EXPECT_FALSE(seen.alpn);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(acceptor->native()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(acceptor->native()), TLS1_3_VERSION);
}

TEST(TunnelNames, IdsAndHostNamesFromTheRelayAreChecked) {
  for (const char* id : {"tunnel-1", "a.b", "x_y~z", "\xC3\xA4"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(tunnel::is_tunnel_id(id));
  }
  for (const char* id : {"", ".", "..", "a b", "a/b", "a?b", "a#b", "a%2f", "a\\b", "a\x7f", "a\tb"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(tunnel::is_tunnel_id(id));
  }
  for (const char* host : {"a", "t1.relay.test", "A-b.C9", "xn--bcher-kva.example"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(tunnel::is_tunnel_hostname(host));
  }
  const std::string long_label(64, 'a');
  for (const std::string& host : {std::string(""), std::string(".a"), std::string("a."), std::string("a..b"),
                                  std::string("a_b"), std::string("a b"), std::string("*.a"), long_label}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(tunnel::is_tunnel_hostname(host));
  }
}

}  // namespace
}  // namespace lanternquill::tunnel
