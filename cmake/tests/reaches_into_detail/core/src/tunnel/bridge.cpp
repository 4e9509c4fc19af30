// A tree for the layer check's own test: the tunnel includes the proxy's interface, which it
// may, and one of the proxy's internal headers, which it may not.
#include "proxy/detail/connection.hpp"
#include "proxy/proxy.hpp"
