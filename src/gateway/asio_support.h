// The one way Asio and Beast come into the gateway. Boost 1.74's awaitable.hpp uses
// std::exchange without including <utility>, which fails under g++ 12, so <utility> comes first.
#pragma once

// clang-format off
#include <utility>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
// clang-format on

namespace corvellink {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using ErrorCode = boost::system::error_code;

inline std::string_view toStd(beast::string_view text) { return {text.data(), text.size()}; }
inline beast::string_view toBeast(std::string_view text) { return {text.data(), text.size()}; }

}  // namespace corvellink
