/*
 * Turns the body of a submitted run into inputs for the session runtime, and into JSON that can be
 * stored and compared later. The body is parsed into a request, whose attachments and inline
 * images are decoded into in-memory inputs that can be tagged with a submission key. Once those
 * inputs have become stored resources, the request is written again with resource ids in place of
 * the data, and such a request can be read back as a submission. A separate snapshot records the
 * tools, skills and limits a run had, and a comparison tells whether two snapshots agree. Nothing
 * is kept between calls.
 */
#include "internal/serve/openaiapi/submit_input.hpp"

#include <algorithm>

#include "internal/agent/iteration_budget_tool.hpp"
#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/skills/manager.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace rsession = agentruntime::session;

namespace {

// ordered_json writes keys in insertion order; sorting makes the snapshot text independent of the
// order in which the code below sets them.
constexpr JSONWriteOptions kSubmitSortedJSON{.sort_keys = true};

bool isSubmitAttachmentKind(std::string_view kind) {
  return kind == "file" || kind == "audio" || kind == "image" || kind == "video";
}

// Has to run before isSubmitAttachmentKind, which compares exactly: " Image " is accepted only
// because it becomes "image" here.
std::string submitKindOf(std::string_view kind) { return ToLowerASCII(TrimSpace(kind)); }

// Keeps "not given" (null) apart from "given but empty" ([]). sessionToolOptionsFromNames treats
// the two differently, so the difference must survive being written.
ordered_json stringListJSON(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& s : *list) a.push_back(s);
  return a;
}

}  // namespace

// Empty fields and a zero size are left out, but kind is written even when empty.
void to_json(ordered_json& j, const submitRunAttachmentRequest& a) {
  j = ordered_json::object();
  SetUnlessEmpty(j, "attachmentId", a.AttachmentID);
  j["kind"] = a.Kind;
  SetUnlessEmpty(j, "filename", a.Filename);
  SetUnlessEmpty(j, "mediaType", a.MediaType);
  SetUnlessEmpty(j, "dataUrl", a.DataURL);
  if (a.Size != 0) j["size"] = a.Size;
}

// Provider and expertId vanish when empty; the other fields are written in any case, with null for
// a list that was not given.
void to_json(ordered_json& j, const submitRunRequest& r) {
  j = ordered_json::object();
  j["message"] = r.Message;
  SetUnlessEmpty(j, "provider", r.Provider);
  j["model"] = r.Model;
  j["mode"] = r.Mode;
  SetUnlessEmpty(j, "expertId", r.ExpertID);
  j["tools"] = stringListJSON(r.Tools);
  j["skills"] = stringListJSON(r.Skills);
  j["images"] = stringListJSON(r.Images);
  if (r.Attachments) {
    ordered_json a = ordered_json::array();
    for (const auto& item : *r.Attachments) a.push_back(item);
    j["attachments"] = std::move(a);
  } else {
    j["attachments"] = nullptr;
  }
  j["transcript"] = r.Transcript;
  j["workDir"] = r.WorkDir;
}

// Stops at the first field that fails, so on error `a` may be partly filled and should be dropped.
Status ReadOver(const ordered_json& j, submitRunAttachmentRequest& a) {
  QUARN_TRY(ReadField(j, "attachmentId", a.AttachmentID));
  QUARN_TRY(ReadField(j, "kind", a.Kind));
  QUARN_TRY(ReadField(j, "filename", a.Filename));
  QUARN_TRY(ReadField(j, "mediaType", a.MediaType));
  QUARN_TRY(ReadField(j, "dataUrl", a.DataURL));
  QUARN_TRY(ReadField(j, "size", a.Size));
  return Ok();
}

// As above, a failure leaves `r` partly filled; parseSubmitRunRequest returns the error and
// discards it.
Status ReadOver(const ordered_json& j, submitRunRequest& r) {
  QUARN_TRY(ReadField(j, "message", r.Message));
  QUARN_TRY(ReadField(j, "provider", r.Provider));
  QUARN_TRY(ReadField(j, "model", r.Model));
  QUARN_TRY(ReadField(j, "mode", r.Mode));
  QUARN_TRY(ReadField(j, "expertId", r.ExpertID));
  QUARN_TRY(ReadField(j, "tools", r.Tools));
  QUARN_TRY(ReadField(j, "skills", r.Skills));
  QUARN_TRY(ReadField(j, "images", r.Images));
  QUARN_TRY(ReadField(j, "attachments", r.Attachments));
  QUARN_TRY(ReadField(j, "transcript", r.Transcript));
  QUARN_TRY(ReadField(j, "workDir", r.WorkDir));
  return Ok();
}

Result<submitRunRequest> parseSubmitRunRequest(std::string_view body) {
  auto doc = QUARN_TRY(ParseJSON(body));
  // A JSON null is let through like an object; arrays, strings, numbers and booleans fail with
  // their type named.
  if (!doc.is_object() && !doc.is_null()) {
    return Fail(Sprintf("cannot decode %s into a run request", JSONTypeName(doc)));
  }
  submitRunRequest r;
  QUARN_TRY(ReadOver(doc, r));
  return r;
}

// Returns the decoded bytes and the media type. "data:image/png;base64,AAAA" gives 3 bytes and
// "image/png".
Result<std::pair<std::string, std::string>> decodeSubmitRunDataURL(std::string_view text) {
  std::string_view t = TrimSpace(text);
  size_t comma = t.find(',');
  if (comma == std::string_view::npos) return Fail("attachment must be a base64 data URL");
  std::string_view header = t.substr(0, comma);
  std::string_view payload = t.substr(comma + 1);
  // The lower-case copy serves only the checks, so "DATA:" and ";BASE64" pass too, while the media
  // type below keeps the case it was sent in.
  std::string lower = ToLowerASCII(header);
  if (!lower.starts_with("data:") || lower.find(";base64") == std::string::npos) {
    return Fail("attachment must be a base64 data URL");
  }
  std::string_view after = header.substr(5);
  // The check above guarantees a ';', so this takes what lies before the first one. For
  // "data:;base64,..." the media type is empty.
  std::string media(TrimSpace(after.substr(0, after.find(';'))));
  auto bytes = Base64Decode(payload);
  if (!bytes) return Fail(Errorf("decode attachment data URL: %w", bytes.error()));
  if (bytes->empty()) return Fail("decode attachment data URL: attachment is empty");
  return std::pair{std::move(*bytes), std::move(media)};
}

// Takes attachments first, then images, numbered in one run: with two attachments and one image,
// the image has index 2 and the name "image-1". One bad item fails the whole request.
Result<std::vector<rsession::InputIngress>> submitRunAttachmentIngresses(
    const submitRunRequest& request) {
  std::vector<submitRunAttachmentRequest> combined;
  if (request.Attachments) combined = *request.Attachments;
  if (request.Images) {
    for (size_t i = 0; i < request.Images->size(); ++i) {
      combined.push_back({.Kind = "image",
                          .Filename = "image-" + std::to_string(i + 1),
                          .DataURL = (*request.Images)[i]});
    }
  }
  std::vector<rsession::InputIngress> out;
  out.reserve(combined.size());
  for (size_t i = 0; i < combined.size(); ++i) {
    const auto& a = combined[i];
    std::string kind = submitKindOf(a.Kind);
    if (!isSubmitAttachmentKind(kind)) {
      return Fail(Sprintf("unsupported attachment kind %q", a.Kind));
    }
    // Data is required here. An attachment with only an AttachmentID has no comma in its empty
    // data URL and fails; storedSubmitRunInput is the way in for those.
    auto [bytes, media] = QUARN_TRY(decodeSubmitRunDataURL(a.DataURL));
    rsession::InputIngress in;
    in.Origin = "webui";
    in.ItemIndex = static_cast<int64_t>(i);
    in.Reference = "webui-upload";
    in.Kind = kind;
    in.FilenameHint = a.Filename.empty() ? "attachment" : a.Filename;
    // A media type stated in the request wins over the one in the data URL.
    in.MediaTypeHint = a.MediaType.empty() ? media : a.MediaType;
    // Measured from the decoded bytes, not taken from the request's Size, and read before the next
    // line moves the bytes away.
    in.SizeHint = static_cast<int64_t>(bytes.size());
    // Shared ownership keeps the bytes alive for the Open function after this call returns, and
    // each Open starts a new reader over the same data.
    auto data = std::make_shared<const std::string>(std::move(bytes));
    in.Open = [data, name = in.FilenameHint,
               type = in.MediaTypeHint](const Context&) -> Result<rsession::InputStream> {
      rsession::InputStream s;
      s.Reader = rsession::NewStringReader(*data);
      s.Filename = name;
      s.MediaType = type;
      s.ContentSize = static_cast<int64_t>(data->size());
      return s;
    };
    out.push_back(std::move(in));
  }
  return out;
}

// All inputs of one submission get the same EventID and differ by ItemIndex: key "k1" gives
// "webui-submit:k1" with 0, 1 and so on. A blank key changes nothing.
void setSubmitIngressEventID(std::vector<rsession::InputIngress>& ingresses, std::string_view key) {
  std::string_view k = TrimSpace(key);
  if (k.empty()) return;
  for (size_t i = 0; i < ingresses.size(); ++i) {
    ingresses[i].EventID = "webui-submit:" + std::string(k);
    ingresses[i].ItemIndex = static_cast<int64_t>(i);
  }
}

// Reads back what marshalNormalizedSubmitRunRequest wrote. Attachments without an id or with an
// unknown kind are skipped, not reported, and Images are not looked at.
rsession::InputSubmission storedSubmitRunInput(const submitRunRequest& request) {
  rsession::InputSubmission s;
  s.Text = request.Message;
  if (!request.Attachments) return s;
  for (const auto& a : *request.Attachments) {
    std::string kind = submitKindOf(a.Kind);
    if (a.AttachmentID.empty() || !isSubmitAttachmentKind(kind)) continue;
    s.Resources.push_back({.ResourceID = a.AttachmentID,
                           .Kind = kind,
                           .RelativePath = "",
                           .Filename = a.Filename,
                           .MediaType = a.MediaType,
                           .Bytes = a.Size});
  }
  return s;
}

Result<std::string> marshalNormalizedSubmitRunRequest(const submitRunRequest& request,
                                                      const rsession::InputSubmission& submission) {
  submitRunRequest copy = request;
  // Images have become resources of the submission by now, so they are listed below as attachments
  // and the field is written as null.
  copy.Images.reset();
  // Creates an empty list, so a submission without resources is written as [] and not null.
  // DataURL is left unset below, which keeps the file data out of the result.
  copy.Attachments.emplace();
  for (const auto& p : submission.Resources) {
    copy.Attachments->push_back({.AttachmentID = p.ResourceID,
                                 .Kind = p.Kind,
                                 .Filename = p.Filename,
                                 .MediaType = p.MediaType,
                                 .Size = p.Bytes});
  }
  ordered_json j = copy;
  return WriteJSON(j);
}

Result<std::optional<SessionToolOptions>> sessionToolOptionsFromNames(
    const std::optional<std::vector<std::string>>& names) {
  // No list means no choice was made, which differs from an empty list: that one returns options
  // with all five switches off.
  if (!names) return std::optional<SessionToolOptions>{};
  bool browser = false, delegate = false, a2a = false, workflows = false, multi = false;
  for (const auto& raw : *names) {
    std::string_view name = TrimSpace(raw);
    // "webSearch" is a valid name but sets nothing in these options; it is listed so that it
    // doesn't end in the error below.
    if (name.empty() || name == "webSearch") continue;
    if (name == "browser") {
      browser = true;
    } else if (name == "delegate") {
      delegate = true;
    } else if (name == "a2aMaster") {
      a2a = true;
    } else if (name == "workflows") {
      workflows = true;
    } else if (name == "multiAgent") {
      multi = true;
    } else {
      return Fail(Sprintf("unknown tool option %q", raw));
    }
  }
  // Each switch is set outright, so ["browser"] turns browser on and the other four off.
  SessionToolOptions o;
  o.Browser = browser;
  o.A2AMaster = a2a;
  o.Delegate = delegate;
  o.MultiAgent = multi;
  o.Workflows = workflows;
  return std::optional<SessionToolOptions>(o);
}

// Both server and session may be null; their parts then get fallback values, so the same keys are
// present at the top level either way.
Result<std::string> marshalRunPolicySnapshot(const Server* server, const APISessionPtr& session,
                                             const std::string& source, const std::string& mode,
                                             const submitRunRequest& request) {
  // sameJSONValue compares arrays position by position, so lists have to be sorted or the same
  // tools in another order would count as a change.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  ordered_json j = ordered_json::object();
  j["source"] = source;
  j["provider"] = std::string(TrimSpace(request.Provider));
  j["mode"] = mode;
  j["workDir"] = session ? session->WorkDir : "";
  std::vector<std::string> request_tools = request.Tools.value_or(std::vector<std::string>{});
  // A missing list and an empty one are both written as null, so they don't differ as policy.
  if (request_tools.empty()) {
    j["tools"] = nullptr;
  } else {
    j["tools"] = sorted(request_tools);
  }
  if (session && session->Registry) {
    std::vector<std::string> names;
    // The budget tool joins the shared registry during a session's first run; it is part of
    // the loop, not of the policy, and counting it would make every retry of that run a
    // policy conflict.
    for (const auto& t : session->Registry->All()) {
      if (std::string n = t->Name(); !n.empty() && n != agent::kExtendBudgetToolName) {
        names.push_back(std::move(n));
      }
    }
    j["effectiveTools"] = sorted(std::move(names));
  } else {
    // Without a registry to ask, the requested names stand in for the effective ones.
    j["effectiveTools"] = sorted(request_tools);
  }
  std::vector<std::string> skills;
  if (session) {
    for (const auto& [name, active] : session->ActiveSkills) {
      // ActiveSkills can hold entries that are switched off; those are not part of the policy.
      if (active) skills.push_back(name);
    }
  }
  j["skills"] = sorted(std::move(skills));
  // Flags are written as the strings "true" and "false", not as JSON booleans. Changing that would
  // make stored snapshots compare as different.
  auto flag = [](bool b) { return b ? "true" : "false"; };
  ordered_json caps = ordered_json::object();
  caps["mode"] = session ? session->Mode : "";
  caps["delegateMode"] = flag(session && session->DelegateMode);
  caps["multiAgent"] = flag(session && session->MultiAgent);
  caps["workflows"] = flag(session && session->Workflows);
  caps["webSearch"] = flag(session && session->WebSearch);
  caps["browser"] = flag(session && session->Browser);
  caps["a2aMaster"] = flag(session && session->A2AMaster);
  j["capabilities"] = std::move(caps);
  j["approvalPolicy"] = "runtime";
  j["questionPolicy"] = "runtime";
  auto cfg = server ? server->Config() : nullptr;
  ordered_json run_policy = ordered_json::object();
  // Used when there is no configuration; runPolicy is then an empty object.
  ordered_json sandbox = {{"enabled", false}, {"level", ""}};
  if (cfg) {
    run_policy["requestTimeoutSeconds"] = cfg->requestTimeoutSeconds;
    run_policy["backgroundRunMaxSeconds"] = cfg->backgroundRunMaxSeconds;
    sandbox = {{"enabled", cfg->sandbox.enabled}, {"level", cfg->sandbox.level}};
  }
  j["runPolicy"] = std::move(run_policy);
  j["sandbox"] = std::move(sandbox);
  return WriteJSON(j, kSubmitSortedJSON);
}

namespace {

// Deep equality with numbers compared by value.
bool sameJSONValue(const ordered_json& a, const ordered_json& b) {
  if (a.is_number() && b.is_number()) {
    // If either side is a float, both are compared as doubles, so 1 equals 1.0.
    if (a.is_number_float() || b.is_number_float()) {
      return a.get<double>() == b.get<double>();
    }
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<uint64_t>() == b.get<uint64_t>();
    }
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const ordered_json& u = a.is_number_unsigned() ? a : b;
      const ordered_json& s = a.is_number_unsigned() ? b : a;
      // The sign is checked before the cast; otherwise -1 would turn into 18446744073709551615 and
      // could match that unsigned value.
      return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  // Has to come after the number case, since signed, unsigned and float numbers have different
  // types.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Equal sizes plus every key of `a` found in `b` means the same key set, so key order plays no
    // part.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !sameJSONValue(v, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameJSONValue(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

// Empty or unparsable text on either side is never a match, even if both are the same. The
// arguments aren't interchangeable, because the short form below is looked for only in `stored`.
bool sameRunPolicySnapshot(std::string_view stored, std::string_view next) {
  if (stored.empty() || next.empty()) return false;
  auto a = ParseJSON(stored);
  auto b = ParseJSON(next);
  if (!a || !b) return false;
  // A stored object of one or two keys is compared on those keys alone: {"source":"webui"} matches
  // a full snapshot with that source. What marshalRunPolicySnapshot writes has twelve keys and is
  // compared whole.
  if (a->is_object() && b->is_object() && a->size() <= 2) {
    for (const auto& [k, v] : a->items()) {
      auto it = b->find(k);
      if (it == b->end()) {
        // A key that `next` lacks is accepted only if its stored value is null.
        if (!v.is_null()) return false;
        continue;
      }
      if (!sameJSONValue(v, *it)) return false;
    }
    return true;
  }
  return sameJSONValue(*a, *b);
}

}  // namespace quarn::serve::openaiapi
