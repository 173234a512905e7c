// DatagramBatch over real loopback sockets: what one recvmmsg hands out
// (order, sizes at and around the slot's room, senders), what stays for the
// next call, and how an error pending on the socket comes back.

#include "platform/rtsp/datagram_batch.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <ctime>
#include <numeric>
#include <thread>

namespace rtsp {
namespace {

using asio::ip::udp;

class DatagramBatchTest : public ::testing::Test {
 protected:
  udp::endpoint Loopback(const char* address = "127.0.0.1") { return {asio::ip::make_address(address), 0}; }

  // A datagram of size bytes whose every byte tells its place and size.
  static std::vector<uint8_t> Datagram(size_t size) {
    std::vector<uint8_t> d(size);
    for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(i * 7 + size);
    return d;
  }

  asio::io_context io_;
  udp::socket receiver_{io_, Loopback()};
};

TEST_F(DatagramBatchTest, SizesAroundTheRoomAndTheirSenders) {
  constexpr size_t kRoom = 1473;  // a 1472-byte maximum and one byte to spare
  struct Case {
    size_t size;
    int sender;  // index into senders
    size_t taken;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, false},        // empty datagrams exist
      {1, 1, 1, false},        //
      {1472, 0, 1472, false},  // the largest that fits
      {1473, 1, 1473, false},  // fills the slot: no cut, told by its size
      {1474, 0, 1473, true},   // one more: cut
      {9000, 1, 1473, true},   // far more
      {12, 0, 12, false},      //
  };
  std::vector<udp::socket> senders;
  senders.emplace_back(io_, Loopback("127.0.0.1"));
  senders.emplace_back(io_, Loopback("127.0.0.2"));
  for (const auto& c : cases) {
    senders[static_cast<size_t>(c.sender)].send_to(asio::buffer(Datagram(c.size)), receiver_.local_endpoint());
  }

  DatagramBatch batch(16, kRoom);
  auto [n, ec] = batch.Receive(receiver_.native_handle());
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(n, cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].size);
    EXPECT_EQ(batch.size(i), cases[i].taken);
    EXPECT_EQ(batch.truncated(i), cases[i].truncated);
    const auto want = Datagram(cases[i].size);
    auto got = batch.data(i);
    ASSERT_EQ(got.size(), cases[i].taken);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    EXPECT_EQ(batch.from(i), senders[static_cast<size_t>(cases[i].sender)].local_endpoint());
  }
  // Nothing left.
  auto [n2, ec2] = batch.Receive(receiver_.native_handle());
  EXPECT_EQ(n2, 0u);
  EXPECT_EQ(ec2, asio::error::would_block);
}

TEST_F(DatagramBatchTest, MoreThanABatchIsTakenInOrderOverSeveralCalls) {
  udp::socket sender(io_, Loopback());
  constexpr size_t kSent = 70;
  for (size_t i = 0; i < kSent; ++i) {
    std::array<uint8_t, 2> d = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    sender.send_to(asio::buffer(d), receiver_.local_endpoint());
  }
  // The same slots serve call after call.
  DatagramBatch batch(32, 100);
  std::vector<size_t> calls;
  std::vector<size_t> order;
  while (true) {
    auto [n, ec] = batch.Receive(receiver_.native_handle());
    if (ec == asio::error::would_block) break;
    ASSERT_FALSE(ec) << ec.message();
    calls.push_back(n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(batch.size(i), 2u);
      order.push_back(batch.data(i)[0] | (batch.data(i)[1] << 8));
      EXPECT_EQ(batch.from(i), sender.local_endpoint());
    }
  }
  EXPECT_EQ(calls, (std::vector<size_t>{32, 32, 6}));
  std::vector<size_t> want(kSent);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
}

// With arrival times, a datagram read long after it came carries the time
// the kernel queued it, not the time it was read; without, none.
TEST_F(DatagramBatchTest, ArrivalTimesAreTheKernels) {
  auto system_ns = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  };
  ASSERT_TRUE(DatagramBatch::EnableArrivalTimes(receiver_.native_handle()));
  udp::socket sender(io_, Loopback());
  const std::array<uint8_t, 3> d = {1, 2, 3};
  DatagramBatch stamped(1, 100, true);
  // The kernel starts stamping a little after the first socket asks for
  // it (until then a datagram is stamped when read): wait for a datagram
  // that was stamped before it was read.
  for (int attempt = 0; attempt < 50; ++attempt) {
    sender.send_to(asio::buffer(d), receiver_.local_endpoint());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t read_at = system_ns();
    ASSERT_EQ(stamped.Receive(receiver_.native_handle()).n, 1u);
    if (stamped.arrival_ns(0) < read_at - 10'000'000) break;
  }
  const int64_t before = system_ns();
  sender.send_to(asio::buffer(d), receiver_.local_endpoint());
  sender.send_to(asio::buffer(d), receiver_.local_endpoint());
  const int64_t after = system_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto [n, ec] = stamped.Receive(receiver_.native_handle());
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(n, 1u);
  EXPECT_GE(stamped.arrival_ns(0), before);
  EXPECT_LT(stamped.arrival_ns(0), after + 100'000'000);  // well before the read

  DatagramBatch plain(1, 100);
  auto [m, ec2] = plain.Receive(receiver_.native_handle());
  ASSERT_FALSE(ec2) << ec2.message();
  ASSERT_EQ(m, 1u);
  EXPECT_EQ(plain.arrival_ns(0), 0);
}

// A port unreachable answer to something this socket sent is an error
// pending on it: one call reports it, the next takes what came after.
TEST_F(DatagramBatchTest, PendingSocketErrorIsReportedOnceAndCleared) {
  // A port nobody listens on: bound and closed again.
  udp::endpoint closed;
  {
    udp::socket s(io_, Loopback());
    closed = s.local_endpoint();
  }
  udp::socket sender(io_, Loopback());
  // Connected, so that Linux hands the ICMP error to the socket.
  receiver_.connect(closed);
  receiver_.send(asio::buffer(Datagram(4)));

  DatagramBatch batch(8, 100);
  asio::error_code ec;
  for (int i = 0; i < 100 && !ec; ++i) {
    // The ICMP message comes back through the loopback device at once, but
    // give it a moment all the same.
    ec = batch.Receive(receiver_.native_handle()).ec;
    if (ec == asio::error::would_block) {
      ec = {};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
  auto after = batch.Receive(receiver_.native_handle());
  EXPECT_EQ(after.ec, asio::error::would_block);
  EXPECT_EQ(after.n, 0u);
}

}  // namespace
}  // namespace rtsp
