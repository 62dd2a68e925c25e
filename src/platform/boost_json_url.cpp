// Boost.JSON and Boost.URL compiled into the program, for systems without their libraries (the
// Windows cross-build).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
