// The proxy module: the request head, the filter of private destinations, the upstream dial
// through one interface, the connection handler for HTTP and SOCKS5 (over TCP, or over TLS on an
// in-memory pipe for relayed connections), and the per-phone listener.
#pragma once

#include "proxy/address.hpp"
#include "proxy/dial.hpp"
#include "proxy/handler.hpp"
#include "proxy/head.hpp"
#include "proxy/listener.hpp"
#include "proxy/stream.hpp"
#include "proxy/text.hpp"
#include "proxy/tls.hpp"
#include "proxy/tls_stream.hpp"
