// The proxy module: the upstream dial through one interface, the connection handler for HTTP and
// SOCKS5 (over TCP, or over TLS on an in-memory pipe for relayed connections) with the byte
// streams it serves, the TLS server configuration, the per-phone listener, and the ASCII text
// helpers. The request head, the HTTP messages, the filter of private destinations and the TLS
// stream are its own (detail/).
#pragma once

#include "proxy/dial.hpp"
#include "proxy/handler.hpp"
#include "proxy/listener.hpp"
#include "proxy/stream.hpp"
#include "proxy/text.hpp"
#include "proxy/tls.hpp"
