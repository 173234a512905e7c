#pragma once

// One control connection to a camera: plain TCP, or TLS over TCP for
// rtsps (the certificate checked against the system's trusted roots, with
// the URL's host as server name). Used by the client only, from one strand:
// one read and one write may be outstanding at a time.

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "platform/base/error.h"

namespace rtsp {

class Conn {
 public:
  explicit Conn(asio::any_io_executor ex);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Resolves hostname, connects to port and, when tls, does the TLS
  // handshake, all within timeout. hostname has no brackets; host_port is
  // the form for error texts.
  asio::awaitable<base::Error> Connect(std::string hostname, std::string port, bool tls,
                                       std::chrono::steady_clock::duration timeout);

  // Reads what has arrived into buf; no timeout (the client watches
  // silence itself).
  asio::awaitable<std::pair<asio::error_code, size_t>> ReadSome(std::span<uint8_t> buf);
  // Reads what has arrived into buf without waiting: asio::error::would_block
  // when nothing has, and always over TLS (whose records only ReadSome
  // reads). Not while a ReadSome is outstanding.
  std::pair<asio::error_code, size_t> TryReadSome(std::span<uint8_t> buf);
  // How many bytes the kernel gathers before a waiting read is woken
  // (SO_RCVLOWAT; 1 wakes it for every arrival). A read that is woken
  // takes whatever has arrived, and the end of the connection wakes it
  // whatever the mark. Lowering the mark wakes a read the bytes already
  // there satisfy.
  void SetReadLowWater(int bytes);
  // Writes all of data within timeout.
  asio::awaitable<base::Error> Write(std::string_view data, std::chrono::steady_clock::duration timeout);

  void Close();
  bool is_open() const;

  // The peer's address, once connected (for UDP: the camera's address).
  asio::ip::address remote_address() const { return remote_; }

 private:
  asio::any_io_executor ex_;
  asio::ip::tcp::socket tcp_;
  std::unique_ptr<asio::ssl::context> tls_context_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
  asio::ip::address remote_;
};

// The text of a connection error, as the client reports it.
base::Error ConnError(const asio::error_code& ec);

}  // namespace rtsp
