#include "platform/rtsp/conn.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace rtsp {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The system's reason in the lower case the other error texts use:
// "connection refused", not "Connection refused". A word in capitals
// (an acronym) stays as it is.
std::string Reason(const asio::error_code& ec) {
  std::string text = ec.message();
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') text[0] += 'a' - 'A';
  return text;
}

}  // namespace

base::Error ConnError(const asio::error_code& ec) {
  if (ec == asio::error::eof) return base::Error::New("connection closed by the camera");
  return base::Error::New(Reason(ec));
}

Conn::Conn(asio::any_io_executor ex) : ex_(ex), tcp_(ex) {}

Conn::~Conn() { Close(); }

bool Conn::is_open() const { return tcp_.is_open(); }

void Conn::Close() {
  asio::error_code ec;
  tcp_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  tcp_.close(ec);
}

asio::awaitable<base::Error> Conn::Connect(std::string hostname, std::string port, bool tls,
                                           std::chrono::steady_clock::duration timeout) {
  asio::steady_timer timer(ex_, timeout);
  auto deadline = [&]() -> asio::awaitable<void> { co_await timer.async_wait(kNoThrow); };
  std::string where = (hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname) + ":" + port;

  asio::ip::tcp::resolver resolver(ex_);
  auto resolved = co_await (resolver.async_resolve(hostname, port, kNoThrow) || deadline());
  if (resolved.index() == 1) co_return base::Error::Format("dial tcp {}: i/o timeout", where);
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return base::Error::Format("dial tcp {}: {}", where, Reason(rec));

  auto connected = co_await (asio::async_connect(tcp_, endpoints, kNoThrow) || deadline());
  if (connected.index() == 1) {
    Close();
    co_return base::Error::Format("dial tcp {}: i/o timeout", where);
  }
  auto [cec, endpoint] = std::get<0>(connected);
  if (cec) co_return base::Error::Format("dial tcp {}: {}", where, Reason(cec));
  remote_ = endpoint.address();
  asio::error_code ignored;
  tcp_.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (!tls) co_return base::Error();

  // Verification against the system's trusted roots (OpenSSL reads
  // SSL_CERT_FILE and SSL_CERT_DIR first), with the host name, or the IP
  // address, of the URL. Nothing here turns it off.
  tls_context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  asio::error_code ec;
  tls_context_->set_default_verify_paths(ec);
  if (ec) co_return base::Error::Format("TLS: cannot load trusted roots: {}", ec.message());
  tls_context_->set_verify_mode(asio::ssl::verify_peer);
  tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(tcp_, *tls_context_);
  tls_->set_verify_callback(asio::ssl::host_name_verification(hostname));
  asio::error_code aec;
  asio::ip::make_address(hostname, aec);
  if (aec) SSL_set_tlsext_host_name(tls_->native_handle(), hostname.c_str());  // SNI takes names only

  auto shaken = co_await (tls_->async_handshake(asio::ssl::stream_base::client, kNoThrow) || deadline());
  if (shaken.index() == 1) {
    Close();
    co_return base::Error::Format("TLS handshake with {}: i/o timeout", where);
  }
  auto [hec] = std::get<0>(shaken);
  if (hec) co_return base::Error::Format("TLS handshake with {}: {}", where, hec.message());
  co_return base::Error();
}

asio::awaitable<std::pair<asio::error_code, size_t>> Conn::ReadSome(std::span<uint8_t> buf) {
  auto b = asio::buffer(buf.data(), buf.size());
  // Awaited results go into variables, never into conditions or
  // conditional expressions: GCC 12 miscompiles those.
  std::tuple<asio::error_code, size_t> r;
  if (tls_) {
    r = co_await tls_->async_read_some(b, kNoThrow);
  } else {
    r = co_await tcp_.async_read_some(b, kNoThrow);
  }
  co_return std::pair{std::get<0>(r), std::get<1>(r)};
}

std::pair<asio::error_code, size_t> Conn::TryReadSome(std::span<uint8_t> buf) {
  if (tls_) return {asio::error::would_block, 0};
  const ssize_t n = ::recv(tcp_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
  if (n > 0) return {{}, static_cast<size_t>(n)};
  if (n == 0) return {asio::error::eof, 0};
  return {asio::error_code(errno, asio::error::get_system_category()), 0};
}

void Conn::SetReadLowWater(int bytes) {
  asio::error_code ignored;  // without the mark reads are only woken more often
  tcp_.set_option(asio::socket_base::receive_low_watermark(bytes), ignored);
}

asio::awaitable<base::Error> Conn::Write(std::string_view data, std::chrono::steady_clock::duration timeout) {
  asio::steady_timer timer(ex_, timeout);
  auto b = asio::buffer(data.data(), data.size());
  auto write = [&]() -> asio::awaitable<asio::error_code> {
    std::tuple<asio::error_code, size_t> r;
    if (tls_) {
      r = co_await asio::async_write(*tls_, b, kNoThrow);
    } else {
      r = co_await asio::async_write(tcp_, b, kNoThrow);
    }
    co_return std::get<0>(r);
  };
  auto result = co_await (write() || timer.async_wait(kNoThrow));
  if (result.index() == 1) {
    Close();
    co_return base::Error::New("write timed out");
  }
  if (auto ec = std::get<0>(result); ec) co_return ConnError(ec);
  co_return base::Error();
}

}  // namespace rtsp
