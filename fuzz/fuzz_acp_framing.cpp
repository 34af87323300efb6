// The editor connection's line framing: the input goes through a real pipe to the line reader
// with a small limit. Every line within the limit comes out as it went in; every longer one
// is reported once, with the id its start names or none, and never read on as another line;
// and a whole line's id, as the request decoder reads it, is the one its start names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acp/rpc/framing.hpp"
#include "internal/acp/rpc/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  using namespace quarn::acp::rpc;
  const std::size_t limit = 16 + data[0] % 112;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  // The lines as the rules make them: terminated lines only, CR/LF trimmed, blank ones
  // dropped, over-long ones (counted with their line feed) reported.
  std::vector<std::string> want;
  for (std::size_t start = 0; start < input.size();) {
    const std::size_t lf = input.find('\n', start);
    const std::size_t len = (lf == std::string_view::npos ? input.size() : lf + 1) - start;
    if (len >= limit && (lf == std::string_view::npos ? len >= limit : len > limit)) {
      want.push_back("<too long>");
    } else if (lf != std::string_view::npos) {
      std::string_view line = input.substr(start, lf - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (line.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) {
        want.emplace_back(line);
      }
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  for (std::string_view rest = input; !rest.empty();) {
    const ssize_t n = ::write(fds[1], rest.data(), rest.size());
    if (n <= 0) std::abort();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fds[1]);
  std::vector<std::string> got;
  {
    LineReader reader(fds[0], limit);
    for (;;) {
      auto item = reader.Next();
      if (item.kind == LineReader::Kind::kEnd) break;
      if (item.kind == LineReader::Kind::kError) std::abort();
      if (item.kind == LineReader::Kind::kBlank) continue;
      if (item.kind == LineReader::Kind::kTooLong) {
        if (item.id.empty() || !validRPCID(item.id)) std::abort();
        got.push_back("<too long>");
        continue;
      }
      got.emplace_back(item.line->text());
      auto req = decodeRequest(item.line);
      if (req && req->hasID && validRPCID(req->ID) && req->ID != "null") {
        if (LeadingRequestID(item.line->text()) != std::optional<std::string_view>(req->ID)) {
          std::abort();
        }
      }
    }
  }
  ::close(fds[0]);
  if (got != want) std::abort();
  return 0;
}
