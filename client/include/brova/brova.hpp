// brova/brova.hpp - the C++ API of the brova telemetry client, whole.
//
// Header-only, over the public C interface brovaclient.h (link brovaclient,
// or the CMake target brova::brovaclient; C++20):
//   brova/error.hpp       brova::Error, brova::ServerError, check()
//   brova/time.hpp        UR8 times as std::chrono time points, text forms
//   brova/reader.hpp      bulk reads: brova::Reader, brova::read_table
//   brova/connection.hpp  brova::Connection
#ifndef BROVA_BROVA_HPP
#define BROVA_BROVA_HPP

#include "brova/connection.hpp"
#include "brova/error.hpp"
#include "brova/reader.hpp"
#include "brova/time.hpp"

#endif
