// The one translation unit that compiles Asio (separate compilation): every library above this
// one that runs on the event loop links it, and the pure libraries, which do not, cannot use it.
#include <boost/asio/impl/src.hpp>
