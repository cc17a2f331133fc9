// Boost.URL, compiled into this library (header-only mode).
#include <boost/url/src.hpp>
