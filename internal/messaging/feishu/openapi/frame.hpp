// The binary frames of the long connection: a small protobuf message (sequence and log ids,
// service, method, key/value headers, payload encoding and type, payload) and its codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/error.hpp"

namespace quarn::feishu::openapi {

/// `method` of a frame.
inline constexpr int32_t kFrameControl = 0;
inline constexpr int32_t kFrameData = 1;

struct Frame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::string payload;
  std::string log_id_new;

  /// The first header of that key; empty when absent.
  std::string Header(std::string_view key) const;
};

std::string EncodeFrame(const Frame& frame);
/// Fails on truncated or malformed input; unknown fields are skipped.
Result<Frame> DecodeFrame(std::string_view data);

}  // namespace quarn::feishu::openapi
