// serve.json channel patches: the input spells the file's sections and keys in any letter
// case (the reader matches them without regard to it), adds a body of its own, and patches
// one channel. Whatever the spelling, the other channel reads back as it was and the patched
// one as patched; a body the patch refuses leaves the file untouched.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/serve/config/state.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"

namespace {

using quarn::ordered_json;

// `word` with the letters whose bit in `bits` is set made upper case.
std::string Spelled(std::string_view word, uint32_t bits) {
  std::string out(word);
  for (std::size_t i = 0; i < out.size() && i < 32; ++i) {
    if ((bits >> i) & 1 && out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 32);
  }
  return out;
}

uint32_t Take(const uint8_t*& data, size_t& size) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && size > 0; ++i, ++data, --size) v |= uint32_t{*data} << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/quarn-fuzz-serve-" + std::to_string(::getpid()) + ".json";
  using namespace quarn::serve::config;
  const uint32_t spell = Take(data, size);
  const uint32_t keys = Take(data, size);
  const bool patch_feishu = spell & 1;
  ordered_json feishu = {{Spelled("appId", keys), "app-1"},
                         {Spelled("appSecret", keys >> 8), "secret-1"},
                         {Spelled("allowedUsers", keys >> 16), {"ou_1"}}};
  ordered_json wechat = {{Spelled("credPath", keys >> 4), "/cred"},
                         {Spelled("workDir", keys >> 12), "/work"}};
  ordered_json channels = {{Spelled("feishu", spell >> 1), feishu},
                           {Spelled("wechat", spell >> 7), wechat}};
  // With a twin section before or after it: the reader reads the last of them.
  const std::string section = Spelled("channels", spell >> 13);
  const bool twin = (spell & (1u << 30)) && section != "CHANNELS";
  ordered_json file = ordered_json::object();
  if (twin && (spell & (1u << 31))) file["CHANNELS"] = ordered_json::object();
  file[section] = channels;
  if (twin && !(spell & (1u << 31))) file["CHANNELS"] = ordered_json::object();
  file[Spelled("features", spell >> 21)] = {{"feishu", true}};
  if (!quarn::WriteFileAtomic(path, quarn::WriteJSON(file), {.mode = 0600})) return 0;
  auto before = LoadConfigFrom(path);
  if (!before) return 0;

  std::string body(reinterpret_cast<const char*>(data), size);
  if (body.empty()) body = patch_feishu ? R"({"domain":"d"})" : R"({"autoTyping":true})";
  RunOptions options;
  options.ConfigPath = path;
  ServeConfigState state(path, "explicit", options, path);
  if (!state.Reload()) return 0;
  const std::string platform = patch_feishu ? "feishu" : "wechat";
  auto patched = state.UpdateChannel(platform, body, nullptr);
  auto text = quarn::ReadFile(path);
  if (!text) std::abort();
  if (!patched) {
    if (*text != quarn::WriteJSON(file)) std::abort();  // refused: nothing written
    return 0;
  }
  auto after = LoadConfigFrom(path);
  if (!after) std::abort();
  const auto& b = before->Channels;
  const auto& a = after->Channels;
  if (patch_feishu) {
    if (a.Wechat.CredPath != b.Wechat.CredPath || a.Wechat.WorkDir != b.Wechat.WorkDir) {
      std::abort();
    }
  } else if (a.Feishu.AppID != b.Feishu.AppID || a.Feishu.AppSecret != b.Feishu.AppSecret ||
             a.Feishu.AllowedUsers != b.Feishu.AllowedUsers) {
    std::abort();
  }
  // What the reply calls configured is what the next start reads.
  auto patch = quarn::ParseJSON(body);
  if (patch && patch->is_object()) {
    for (const auto& [key, value] : patch->items()) {
      if (key == "appId" && value.is_string() && a.Feishu.AppID != value.get<std::string>()) {
        std::abort();
      }
      if (key == "workDir" && value.is_string()) {
        const std::string& dir = patch_feishu ? a.Feishu.WorkDir : a.Wechat.WorkDir;
        if (dir != value.get<std::string>()) std::abort();
      }
    }
  }
  return 0;
}
