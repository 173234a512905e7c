#include "platform/base/duration.h"

#include <cstdint>

namespace base {
namespace {

// Writes the fraction of v / 10^prec into the front of buf[0, w), dropping
// trailing zeros (and the dot when nothing is left). Returns the new w and
// v / 10^prec.
std::pair<int, uint64_t> FormatFrac(char* buf, int w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  char buf[32];
  int w = sizeof buf;
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);

  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [w2, v] = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w2, v);
  } else {
    buf[--w] = 's';
    auto [w2, v] = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w2, v % 60);
    v /= 60;
    if (v > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, v % 60);
      v /= 60;
      if (v > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, v);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace base
