// The channels page: the artifact switch and the WeChat and Feishu settings of the global
// serve.json, whose credentials are write-only and shown only as "configured" flags.
#include "internal/acp/manage/application.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

using serve::config::Config;
using ChannelResult = std::expected<void, rpc::RPCError>;

// Only whether CredPath is empty leaves this function; the path itself is not put in the view.
ordered_json manageChannelsWechatView(const Config& c) {
  const auto& w = c.Channels.Wechat;
  return {{"enabled", w.Enabled},
          {"workDir", w.WorkDir},
          {"autoTyping", w.AutoTyping},
          {"credentialConfigured", !w.CredPath.empty()}};
}

// Both credentials are reduced to flags, one each, so an editor can tell which of the two is still
// to be entered.
ordered_json manageChannelsFeishuView(const Config& c) {
  const auto& f = c.Channels.Feishu;
  return {{"enabled", f.Enabled},
          {"workDir", f.WorkDir},
          {"appIDConfigured", !f.AppID.empty()},
          {"appSecretConfigured", !f.AppSecret.empty()}};
}

// Both the get and the patch handler answer with this view, so a patch does not echo the
// credentials it has just stored.
ordered_json manageChannelsView(const Config& c) {
  return {{"artifact", c.Channels.Artifact},
          {"wechat", manageChannelsWechatView(c)},
          {"feishu", manageChannelsFeishuView(c)}};
}

// A value and its clearing key may not come together, whatever the clearing key says.
struct ChannelPair {
  std::string_view value;
  std::string_view clear;
};

// The section's members, or the field error of a section that is null, not an object or {}.
std::expected<RawObject, rpc::RPCError> ChannelSection(std::string_view platform,
                                                       std::string_view raw) {
  // Trimmed first, so that a null with blanks around it is still recognised below.
  raw = TrimASCIISpace(raw);
  if (raw.empty() || raw == "null") {
    return std::unexpected(manageServeFieldInvalid(platform, "a non-empty object is required"));
  }
  auto members = DecodeRawObject(raw);
  if (!members) {
    return std::unexpected(manageServeFieldInvalid(platform, "value must be an object"));
  }
  if (members->empty()) {
    return std::unexpected(manageServeFieldInvalid(platform, "a non-empty object is required"));
  }
  return std::move(*members);
}

// Looks at presence alone, so {"credPath": "x", "clearCredPath": false} is refused as well. The
// error is filed under the value's key: for feishu it names feishu.appId and says "appId and
// clearAppId cannot both be set".
ChannelResult ChannelPairs(std::string_view platform, const RawObject& members,
                           std::initializer_list<ChannelPair> pairs) {
  for (const ChannelPair& p : pairs) {
    if (!members.contains(p.value) || !members.contains(p.clear)) continue;
    return std::unexpected(
        manageServeFieldInvalid(Sprintf("%s.%s", platform, p.value),
                                Sprintf("%s and %s cannot both be set", p.value, p.clear)));
  }
  return {};
}

rpc::RPCError ChannelKeyNotAllowed(std::string_view platform, std::string_view key) {
  return manageServeFieldInvalid(Sprintf("%s.%s", platform, key), "field is not allowed");
}

// Writes into `c` member by member, so after an error the record may be partly changed and the
// caller must drop it without saving.
ChannelResult manageChannelsPatchWechat(Config& c, const RawObject& members) {
  // Checked before the loop, as the loop applies members one at a time: with both keys let
  // through, the result would depend on which of them came last.
  if (auto st = ChannelPairs("wechat", members, {{"credPath", "clearCredPath"}}); !st) return st;
  auto& w = c.Channels.Wechat;
  for (const auto& [key, value] : members) {
    const std::string raw = RawText(value);
    const std::string field = "wechat." + key;
    if (key == "enabled" || key == "autoTyping" || key == "clearCredPath") {
      auto v = manageServeRequireBool(raw, field);
      if (!v) return std::unexpected(v.error());
      if (key == "enabled") {
        // The switch is held in two places of the record, and both are set together so that they
        // cannot disagree after a patch.
        w.Enabled = c.Features.wechat = *v;
      } else if (key == "autoTyping") {
        w.AutoTyping = *v;
      } else if (*v) {
        // Reached for clearCredPath being true; false is accepted and changes nothing.
        w.CredPath.clear();
      }
    } else if (key == "workDir" || key == "credPath") {
      // Blank text is an error here, so sending "" does not remove a credential: that takes the
      // clearing key. workDir has no such key and can only be replaced.
      auto v = manageServeRequireString(raw, field);
      if (!v) return std::unexpected(v.error());
      (key == "workDir" ? w.WorkDir : w.CredPath) = std::move(*v);
    } else {
      return std::unexpected(ChannelKeyNotAllowed("wechat", key));
    }
  }
  return {};
}

// Works as the WeChat patch does, with the same partly changed record after an error. The two
// pairs are independent: a request may set appId and clear appSecret at once.
ChannelResult manageChannelsPatchFeishu(Config& c, const RawObject& members) {
  if (auto st = ChannelPairs("feishu", members,
                             {{"appId", "clearAppId"}, {"appSecret", "clearAppSecret"}});
      !st) {
    return st;
  }
  auto& f = c.Channels.Feishu;
  for (const auto& [key, value] : members) {
    const std::string raw = RawText(value);
    const std::string field = "feishu." + key;
    if (key == "enabled" || key == "clearAppId" || key == "clearAppSecret") {
      auto v = manageServeRequireBool(raw, field);
      if (!v) return std::unexpected(v.error());
      if (key == "enabled") {
        // As with WeChat, the channel's own switch and the feature switch move together.
        f.Enabled = c.Features.feishu = *v;
      } else if (*v) {
        (key == "clearAppId" ? f.AppID : f.AppSecret).clear();
      }
    } else if (key == "workDir" || key == "appId" || key == "appSecret") {
      // The text comes back trimmed, so an appSecret pasted with a trailing newline is stored
      // without it.
      auto v = manageServeRequireString(raw, field);
      if (!v) return std::unexpected(v.error());
      (key == "workDir" ? f.WorkDir : key == "appId" ? f.AppID : f.AppSecret) = std::move(*v);
    } else {
      return std::unexpected(ChannelKeyNotAllowed("feishu", key));
    }
  }
  return {};
}

}  // namespace

// Loads the file again on each call and keeps nothing between calls, so an edit made by hand shows
// up on the next request.
void handleManageChannelsGet(Host&, const rpc::rpcRequest&, Reply& reply) {
  auto cfg = manageServeLoadGlobalConfig();
  if (!cfg) return reply.Error(cfg.error());
  reply.Result(manageChannelsView(*cfg));
}

void handleManageChannelsPatch(Host&, const rpc::rpcRequest& req, Reply& reply) {
  // One answer serves four malformed requests: params that are not an object, no patch member, a
  // patch that is not an object, and an empty one.
  const auto invalid = [] {
    return manageRPCError(rpc::kInvalidParams,
                          "patch object with at least one allowed section is required",
                          "invalid_params");
  };
  auto params = DecodeRawObject(TrimASCIISpace(req.Params));
  if (!params) return reply.Error(invalid());
  // The name "patch" is matched without regard to case, but the section names and their keys below
  // must match exactly.
  const ordered_json* patch_raw = FindRawMemberFold(*params, "patch");
  if (patch_raw == nullptr) return reply.Error(invalid());
  auto patch = DecodeRawObject(RawText(*patch_raw));
  if (!patch || patch->empty()) return reply.Error(invalid());

  // Loaded after the shape of the request is checked, so a malformed request is -32602 even when
  // the file cannot be read. The sections are checked later, so a load failure is reported before
  // a bad field.
  auto cfg = manageServeLoadGlobalConfig();
  if (!cfg) return reply.Error(cfg.error());
  // Sections in byte order; an unknown one fails even after earlier ones were applied to the
  // record in memory, and nothing is saved.
  for (const auto& [name, value] : *patch) {
    const std::string raw = RawText(value);
    // The one section that is a plain boolean instead of an object, so it does not go through
    // ChannelSection.
    if (name == "artifact") {
      auto v = manageServeRequireBool(raw, "artifact");
      if (!v) return reply.Error(v.error());
      cfg->Channels.Artifact = *v;
    } else if (name == "wechat" || name == "feishu") {
      auto members = ChannelSection(name, raw);
      if (!members) return reply.Error(members.error());
      auto st = name == "wechat" ? manageChannelsPatchWechat(*cfg, *members)
                                 : manageChannelsPatchFeishu(*cfg, *members);
      if (!st) return reply.Error(st.error());
    } else {
      return reply.Error(manageRPCError(
          rpc::kInvalidParams, Sprintf("channel config section %q is not writable", name),
          "serve_field_not_allowed",
          {{"field", name}, {"allowed", ordered_json{"artifact", "feishu", "wechat"}}}));
    }
  }
  // The single write of the handler, reached once every section has passed. Saving also normalises
  // the record in place, so the view built after it shows the values as they were saved.
  if (auto st = manageServeSaveGlobalConfig(*cfg); !st) return reply.Error(st.error());
  reply.Result(manageChannelsView(*cfg));
}

}  // namespace quarn::acp::manage
