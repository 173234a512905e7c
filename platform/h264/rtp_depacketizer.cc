#include "platform/h264/rtp_depacketizer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace h264 {

const base::Error kErrNeedMorePackets = base::Error::New("need more packets");
const base::Error kErrNonStartingFragment =
    base::Error::New("received a non-starting fragment without any previous starting fragment");

namespace {

// Every error is made once: a camera sending garbage at line rate costs no
// allocation.
const base::Error kErrEmptyPayload = base::Error::New("payload is empty");
const base::Error kErrSTAPA = base::Error::New("invalid STAP-A packet (invalid size)");
const base::Error kErrSTAPAEmpty = base::Error::New("invalid STAP-A packet (no NAL units)");
const base::Error kErrFUAShort = base::Error::New("invalid FU-A packet (too short)");
const base::Error kErrFUAStartEnd = base::Error::New("invalid FU-A packet (can't contain both a start and end bit)");
const base::Error kErrMissingPacket = base::Error::New("discarding fragmented NAL unit since an RTP packet is missing");
const base::Error kErrTooManyUnits = base::Error::New("NAL unit count exceeds maximum allowed (25)");
const base::Error kErrUnitTooBig = base::Error::New("NAL unit size exceeds maximum allowed (8388608)");
const base::Error kErrAccessUnitTooBig = base::Error::New("access unit size exceeds maximum allowed (8388608)");

// Types 0 and 30-31 are undefined; STAP-B (25), MTAP16 (26), MTAP24 (27)
// and FU-B (29) belong to the interleaved mode (RFC 6184 table 3).
const std::array<base::Error, 32> kErrUnsupported = [] {
  std::array<base::Error, 32> errors;
  for (int type = 0; type < 32; ++type) {
    errors[type] = base::Error::New("packet type " + std::to_string(type) + " is not supported");
  }
  return errors;
}();

// The buffers of large access units that the decoders of one thread
// share, cleared, at most RTPDecoder::kPoolBuffers of them.
thread_local bool t_pool_gone = false;  // a decoder outlived its thread's pool

class Pool {
 public:
  ~Pool() { t_pool_gone = true; }

  Bytes Take() { return count_ > 0 ? std::move(free_[--count_]) : Bytes(); }

  void Give(Bytes buffer) {
    if (count_ == free_.size()) return;  // freed
    buffer.clear();
    free_[count_++] = std::move(buffer);
  }

  size_t size() const { return count_; }

 private:
  std::array<Bytes, RTPDecoder::kPoolBuffers> free_;
  size_t count_ = 0;
};

thread_local Pool t_pool;

}  // namespace

RTPDecoder::RTPDecoder() = default;

RTPDecoder::~RTPDecoder() {
  if (borrowed_ && !t_pool_gone) t_pool.Give(std::move(data_));
}

size_t RTPDecoder::PooledBuffers() { return t_pool_gone ? 0 : t_pool.size(); }

RTPDecoder::CreateResult RTPDecoder::Create(int packetization_mode) {
  if (packetization_mode < 0 || packetization_mode > 1) {
    return {nullptr, base::Error::Format("packetization-mode {} is not supported", packetization_mode)};
  }
  return {std::unique_ptr<RTPDecoder>(new RTPDecoder()), {}};
}

void RTPDecoder::DropFragment() { data_.resize(fragment_offset_); }

void RTPDecoder::DropAccessUnit() {
  unit_count_ = 0;
  if (borrowed_) {
    if (!t_pool_gone) t_pool.Give(std::move(data_));
    data_ = std::move(own_);  // still holds the start of the access unit
    borrowed_ = false;
  }
  data_.clear();
}

void RTPDecoder::Release() {
  if (!delivered_) return;
  DropAccessUnit();
  delivered_ = false;
}

// The own room is had in one step, so that the allocator is not left with
// the smaller blocks a vector grows through; a borrowed buffer grows as
// vectors do, and keeps its room in the pool.
void RTPDecoder::MakeRoom(size_t more) {
  const size_t need = data_.size() + more;
  if (need <= data_.capacity()) return;
  if (borrowed_) {
    data_.reserve(std::max(need, 2 * data_.capacity()));
    return;
  }
  if (need <= kOwnRoom) {
    data_.reserve(kOwnRoom);
    return;
  }
  Bytes big = t_pool_gone ? Bytes() : t_pool.Take();
  big.reserve(std::max(need, 2 * kOwnRoom));
  big.assign(data_.begin(), data_.end());
  own_ = std::move(data_);
  data_ = std::move(big);
  borrowed_ = true;
}

base::Error RTPDecoder::LimitReached(const base::Error& err) {
  DropAccessUnit();
  state_ = State::kDiscarding;
  return err;
}

base::Error RTPDecoder::AddUnit(ByteView nalu) {
  if (unit_count_ == kMaxNALUnits) return LimitReached(kErrTooManyUnits);
  if (data_.size() + nalu.size() > kMaxSize) return LimitReached(kErrAccessUnitTooBig);
  MakeRoom(nalu.size());
  units_[unit_count_++] = {data_.size(), nalu.size()};
  data_.insert(data_.end(), nalu.begin(), nalu.end());
  return {};
}

namespace {

// The position of the next "00 00 01" at or after from, or npos.
size_t FindStartCode(ByteView data, size_t from) {
  while (from + 3 <= data.size()) {
    const void* one = std::memchr(data.data() + from + 2, 0x01, data.size() - from - 2);
    if (one == nullptr) return std::string::npos;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - data.data()) - 2;
    if (data[at] == 0 && data[at + 1] == 0) return at;
    from = at + 1;
  }
  return std::string::npos;
}

}  // namespace

// Some cameras put a piece of Annex-B byte stream into a single NAL unit
// packet: several units, each behind a start code, the first with or
// without one. Emulation prevention keeps "00 00 00" to "00 00 02" out of
// a NAL unit (ITU-T H.264 section 7.4.1), so every "00 00 01" is a start
// code, and zero bytes before it are its leading zero or trailing zero
// bytes (Annex B.1), never the end of a unit, whose last byte is not 0.
base::Error RTPDecoder::DecodeSingle(ByteView payload) {
  size_t code = FindStartCode(payload, 0);
  if (code == std::string::npos) return AddUnit(payload);
  size_t begin = 0;
  for (;;) {
    size_t end = code == std::string::npos ? payload.size() : code;
    while (end > begin && payload[end - 1] == 0) --end;
    if (end > begin) {
      if (auto err = AddUnit(payload.subspan(begin, end - begin)); err) return err;
    }
    if (code == std::string::npos) return {};
    begin = code + 3;
    code = FindStartCode(payload, begin);
  }
}

// RFC 6184 5.7.1:
//   STAP-A NAL HDR | NALU 1 size (16) | NALU 1 | NALU 2 size | NALU 2 | ...
base::Error RTPDecoder::DecodeSTAPA(ByteView payload) {
  size_t offset = 1;
  size_t count = 0;
  while (offset < payload.size()) {
    if (payload.size() - offset < 2) return kErrSTAPA;
    const size_t size = size_t{payload[offset]} << 8 | payload[offset + 1];
    offset += 2;
    if (size == 0 || size > payload.size() - offset) return kErrSTAPA;
    offset += size;
    ++count;
  }
  if (count == 0) return kErrSTAPAEmpty;
  // Checked whole before anything is taken, so a malformed packet adds no
  // unit.
  offset = 1;
  while (offset < payload.size()) {
    const size_t size = size_t{payload[offset]} << 8 | payload[offset + 1];
    offset += 2;
    if (auto err = AddUnit(payload.subspan(offset, size)); err) return err;
    offset += size;
  }
  return {};
}

// RFC 6184 5.8:
//   FU indicator (F, NRI, type 28) | FU header (S, E, R, type) | fragment
// The unit's header is rebuilt from F and NRI of the indicator and the type
// of the FU header; the fragments follow it.
base::Error RTPDecoder::DecodeFUA(ByteView payload, bool gap) {
  if (payload.size() < 2) return kErrFUAShort;
  const uint8_t indicator = payload[0];
  const uint8_t header = payload[1];
  const bool start = (header & 0x80) != 0;
  const bool end = (header & 0x40) != 0;
  if (start && end) return kErrFUAStartEnd;
  const ByteView fragment = payload.subspan(2);

  if (start) {
    if (state_ == State::kFragment) DropFragment();  // its end was lost
    if (unit_count_ == kMaxNALUnits) return LimitReached(kErrTooManyUnits);
    if (data_.size() + 1 + fragment.size() > kMaxSize) return LimitReached(kErrAccessUnitTooBig);
    MakeRoom(1 + fragment.size());
    fragment_offset_ = data_.size();
    data_.push_back(static_cast<uint8_t>((indicator & 0xE0) | (header & 0x1F)));
    data_.insert(data_.end(), fragment.begin(), fragment.end());
    state_ = State::kFragment;
    return {};
  }

  // A continuation. Whatever goes wrong, the rest of its unit is skipped.
  const State after_loss = end ? State::kCollecting : State::kFragmentLost;
  switch (state_) {
    case State::kNew:
      state_ = after_loss;
      return kErrNonStartingFragment;
    case State::kCollecting:
      state_ = after_loss;
      return gap ? kErrMissingPacket : kErrNonStartingFragment;
    case State::kFragmentLost:
      state_ = after_loss;
      return {};
    case State::kDiscarding:
      return {};
    case State::kFragment:
      break;
  }
  if (gap) {
    DropFragment();
    state_ = after_loss;
    return kErrMissingPacket;
  }
  if (data_.size() - fragment_offset_ + fragment.size() > kMaxSize) {
    DropFragment();
    state_ = after_loss;
    return kErrUnitTooBig;
  }
  if (data_.size() + fragment.size() > kMaxSize) {
    LimitReached(kErrAccessUnitTooBig);
    return kErrAccessUnitTooBig;
  }
  MakeRoom(fragment.size());
  data_.insert(data_.end(), fragment.begin(), fragment.end());
  if (end) {
    units_[unit_count_++] = {fragment_offset_, data_.size() - fragment_offset_};
    state_ = State::kCollecting;
  }
  return {};
}

RTPDecoder::Result RTPDecoder::Decode(ByteView payload, bool marker, uint16_t sequence_number) {
  Release();  // the views handed out by the previous call end here, at the latest
  const bool gap = state_ != State::kNew && sequence_number != next_sequence_;
  next_sequence_ = static_cast<uint16_t>(sequence_number + 1);

  base::Error err;
  if (state_ == State::kDiscarding) {
    // Skipped up to the marker of the access unit that went over a limit.
  } else if (payload.empty()) {
    err = kErrEmptyPayload;
  } else {
    const uint8_t type = payload[0] & 0x1F;
    if (type == static_cast<uint8_t>(NalType::kFUA)) {
      err = DecodeFUA(payload, gap);
    } else {
      // Any other packet ends an open fragmented unit, whose end was lost.
      const bool had_fragment = state_ == State::kFragment;
      if (had_fragment) DropFragment();
      state_ = State::kCollecting;
      // A payload that starts with a start code has the type bits of its
      // zero byte.
      const bool annex_b = payload.size() >= 3 && payload[0] == 0 && payload[1] == 0 &&
                           (payload[2] == 1 || (payload[2] == 0 && payload.size() >= 4 && payload[3] == 1));
      if ((type >= 1 && type <= 23) || annex_b) {
        err = DecodeSingle(payload);
      } else if (type == static_cast<uint8_t>(NalType::kSTAPA)) {
        err = DecodeSTAPA(payload);
      } else {
        err = kErrUnsupported[type];
      }
      // A broken packet inside a fragmented unit is taken as part of it:
      // the unit's remaining fragments are skipped.
      if (err && had_fragment && state_ == State::kCollecting) state_ = State::kFragmentLost;
    }
  }
  return Finish(err, marker);
}

RTPDecoder::Result RTPDecoder::Finish(const base::Error& err, bool marker) {
  if (err && state_ == State::kFragment) {
    // The packet was part of the open unit, or broke in on it.
    DropFragment();
    state_ = State::kFragmentLost;
  }
  if (state_ == State::kNew) state_ = State::kCollecting;
  if (!marker) return {{}, err ? err : kErrNeedMorePackets};

  // The marker ends the access unit, whole or not: a unit still open or
  // broken cannot go on into the next one.
  if (state_ == State::kFragment) DropFragment();
  const bool discarded = state_ == State::kDiscarding;
  state_ = State::kCollecting;
  if (discarded || unit_count_ == 0) {
    DropAccessUnit();
    return {{}, err ? err : kErrNeedMorePackets};
  }
  for (size_t i = 0; i < unit_count_; ++i) {
    views_[i] = NalView(data_.data() + units_[i].offset, units_[i].size);
  }
  delivered_ = true;
  return {AccessUnitView(views_.data(), unit_count_), {}};
}

}  // namespace h264
