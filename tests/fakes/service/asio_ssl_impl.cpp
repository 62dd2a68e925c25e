// Asio's TLS support compiled once, for the fakes that serve over TLS.
#include <boost/asio/ssl/impl/src.hpp>
