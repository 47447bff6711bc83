#pragma once
// fastsignals in the names this system uses, over boost.signals2: signals may
// be emitted while slots are connected or disconnected on other threads, and a
// scoped connection ends its subscription when it is destroyed.

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

namespace fastsignals {

template <class Signature>
using signal = boost::signals2::signal<Signature>;

using connection = boost::signals2::connection;
using scoped_connection = boost::signals2::scoped_connection;

}  // namespace fastsignals
