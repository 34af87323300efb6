/*
 * Turns frames into protobuf wire bytes and back. EncodeFrame builds one string through small
 * append helpers, nesting each header as a message of its own. DecodeFrame walks the input with a
 * FieldReader, whose position only moves forward past what was read or skipped. Both decode loops
 * read a tag first, then either the value or a skip that fits the wire type, and the first error
 * ends the decode through QUARN_TRY.
 */
#include "internal/messaging/feishu/openapi/frame.hpp"

namespace quarn::feishu::openapi {
namespace {

// Seven bits go into each byte, lowest group first, with the high bit set while more follow: 300
// becomes 0xac 0x02, and 0 still takes one byte.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Field 5 with wire type 2 gives 5 << 3 | 2 = 0x2a.
void PutTag(std::string& out, int field, int wire) {
  PutVarint(out, static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire));
}

void PutBytes(std::string& out, int field, std::string_view bytes) {
  PutTag(out, field, 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

// Reads protobuf fields from a byte range; every read checks the bounds.
class FieldReader {
 public:
  explicit FieldReader(std::string_view data) : data_(data) {}
  bool Done() const { return pos_ >= data_.size(); }

  // The shift runs from 0 to 63, so ten bytes are the most it takes; a tenth byte that still
  // announces another is an error.
  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return Fail("frame: truncated varint");
      auto byte = static_cast<unsigned char>(data_[pos_++]);
      v |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return v;
    }
    return Fail("frame: varint too long");
  }

  Result<std::string_view> Bytes() {
    uint64_t n = QUARN_TRY(Varint());
    // The length is compared with what is left, not as pos_ + n, which could wrap for a huge
    // length.
    if (n > data_.size() - pos_) return Fail("frame: truncated field");
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    // The result is a view into the input, valid only as long as the caller's buffer; the decoders
    // copy it into strings.
    return out;
  }

  // Wire types 0 and 2 mark their own end, so they are read and dropped; 1 and 5 have fixed sizes
  // of 8 and 4 bytes.
  Status Skip(int wire) {
    switch (wire) {
      case 0:
        QUARN_TRY(Varint());
        return Ok();
      case 1:
        if (data_.size() - pos_ < 8) return Fail("frame: truncated field");
        pos_ += 8;
        return Ok();
      case 2:
        QUARN_TRY(Bytes());
        return Ok();
      case 5:
        if (data_.size() - pos_ < 4) return Fail("frame: truncated field");
        pos_ += 4;
        return Ok();
      default:
        return Fail("frame: bad wire type");
    }
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A key or value that is absent stays the empty string, and when one repeats the last wins.
Result<std::pair<std::string, std::string>> DecodeHeader(std::string_view data) {
  FieldReader r(data);
  std::pair<std::string, std::string> out;
  while (!r.Done()) {
    uint64_t tag = QUARN_TRY(r.Varint());
    int field = static_cast<int>(tag >> 3), wire = static_cast<int>(tag & 7);
    if ((field == 1 || field == 2) && wire == 2) {
      auto bytes = QUARN_TRY(r.Bytes());
      (field == 1 ? out.first : out.second) = std::string(bytes);
    } else {
      QUARN_TRY(r.Skip(wire));
    }
  }
  return out;
}

}  // namespace

std::string Frame::Header(std::string_view key) const {
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return "";
}

std::string EncodeFrame(const Frame& frame) {
  std::string out;
  PutTag(out, 1, 0);
  PutVarint(out, frame.seq_id);
  PutTag(out, 2, 0);
  PutVarint(out, frame.log_id);
  // int32 fields are sign-extended to 64 bits on the wire.
  PutTag(out, 3, 0);
  PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(frame.service)));
  PutTag(out, 4, 0);
  PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(frame.method)));
  for (const auto& [key, value] : frame.headers) {
    std::string header;
    PutBytes(header, 1, key);
    PutBytes(header, 2, value);
    PutBytes(out, 5, header);
  }
  // An empty string is left out, and the decoded frame's default of empty restores it.
  if (!frame.payload_encoding.empty()) PutBytes(out, 6, frame.payload_encoding);
  if (!frame.payload_type.empty()) PutBytes(out, 7, frame.payload_type);
  if (!frame.payload.empty()) PutBytes(out, 8, frame.payload);
  if (!frame.log_id_new.empty()) PutBytes(out, 9, frame.log_id_new);
  return out;
}

Result<Frame> DecodeFrame(std::string_view data) {
  FieldReader r(data);
  Frame frame;
  while (!r.Done()) {
    uint64_t tag = QUARN_TRY(r.Varint());
    int field = static_cast<int>(tag >> 3), wire = static_cast<int>(tag & 7);
    if (field >= 1 && field <= 4 && wire == 0) {
      uint64_t v = QUARN_TRY(r.Varint());
      if (field == 1) frame.seq_id = v;
      if (field == 2) frame.log_id = v;
      // Keeping the low 32 bits undoes the sign extension, so the ten wire bytes of -5 come back
      // as -5.
      if (field == 3) frame.service = static_cast<int32_t>(v);
      if (field == 4) frame.method = static_cast<int32_t>(v);
    } else if (field >= 5 && field <= 9 && wire == 2) {
      auto bytes = QUARN_TRY(r.Bytes());
      switch (field) {
        case 5:
          frame.headers.push_back(QUARN_TRY(DecodeHeader(bytes)));
          break;
        case 6:
          frame.payload_encoding = std::string(bytes);
          break;
        case 7:
          frame.payload_type = std::string(bytes);
          break;
        case 8:
          frame.payload = std::string(bytes);
          break;
        default:
          frame.log_id_new = std::string(bytes);
      }
    } else {
      QUARN_TRY(r.Skip(wire));
    }
  }
  return frame;
}

}  // namespace quarn::feishu::openapi
