// The one translation unit that compiles Beast (HTTP and WebSocket) for the whole program.
#include <boost/beast/src.hpp>
