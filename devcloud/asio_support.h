// The one way Asio and Beast come into devcloud. Boost 1.74's awaitable.hpp uses std::exchange
// without including <utility>, which fails under g++ 12, so <utility> comes first.
#pragma once

// clang-format off
#include <utility>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
// clang-format on

namespace corvel::devcloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

}  // namespace corvel::devcloud
