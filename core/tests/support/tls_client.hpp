// Test support: the client side of TLS tests, Asio's ssl::stream over loopback TCP, verifying
// the server against a test CA and a host name.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <openssl/ssl.h>

#include <string>
#include <utility>

namespace lanternquill::testing {

using TlsClient = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

/// A client configuration that trusts only `ca_pem` and speaks TLS 1.2 up to `max_version`.
inline boost::asio::ssl::context client_context(const std::string& ca_pem, int max_version = TLS1_3_VERSION) {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  context.add_certificate_authority(boost::asio::buffer(ca_pem));
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context.native_handle(), max_version);
  return context;
}

/// Makes `client` send `host` as the server name and accept only a certificate for it.
inline void expect_host(TlsClient& client, const std::string& host) {
  SSL_ctrl(client.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(host.c_str()));
  client.set_verify_callback(boost::asio::ssl::host_name_verification(host));
}

/// A connected pair of TCP sockets on loopback (client, server), both on `executor`.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> tcp_pair(
    const boost::asio::any_io_executor& executor) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(executor, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(executor);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

}  // namespace lanternquill::testing
