/*
 * Converts between the agent's internal types and their counterparts in the sdk namespace, field
 * by field and by copy, so neither side keeps a reference into the other. Small converters for
 * calls, images, usage and attachments feed the ones for blocks and messages, which in turn feed
 * those for events and chat parameters. Optional parts are converted only when present, so an
 * absent part stays absent. Some fields have no counterpart and are lost on the way, so a round
 * trip is not always exact. WrapEventChan puts the event conversion to work on a relay thread
 * between an agent's channel and a public queue.
 */
#include "internal/agent/bridge.hpp"

#include <algorithm>

namespace quarn::agent {
namespace {

// Keeps order and length: the result has one element per input, and an empty input gives an empty
// vector.
template <class Out, class In, class Fn>
std::vector<Out> MapAll(const std::vector<In>& in, Fn fn) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (const auto& item : in) out.push_back(fn(item));
  return out;
}

// Arguments are carried as they are, not parsed, and InvalidArguments travels beside them, so a
// malformed call survives the crossing and fails where it is executed.
sdk::ToolCallBlock ToolCallToPublic(const provider::ToolCallBlock& c) {
  return {.ID = c.ID,
          .Name = c.Name,
          .Kind = c.Kind,
          .Input = c.Input,
          .Arguments = c.Arguments,
          .InvalidArguments = c.InvalidArguments,
          .ThoughtSignature = c.ThoughtSignature};
}

provider::ToolCallBlock ToolCallFromPublic(const sdk::ToolCallBlock& c) {
  return {.ID = c.ID,
          .Name = c.Name,
          .Kind = c.Kind,
          .Input = c.Input,
          .Arguments = c.Arguments,
          .InvalidArguments = c.InvalidArguments,
          .ThoughtSignature = c.ThoughtSignature};
}

// Metadata is rebuilt entry by entry from an iterator range, which does not require the two
// JSONMap types to be the same.
sdk::Attachment AttachmentToPublic(const provider::Attachment& a) {
  return {.Kind = a.Kind,
          .Name = a.Name,
          .URL = a.URL,
          .MediaType = a.MediaType,
          .Metadata = sdk::JSONMap(a.Metadata.begin(), a.Metadata.end()),
          .ProviderRef = a.ProviderRef};
}

provider::Attachment AttachmentFromPublic(const sdk::Attachment& a) {
  return {.Kind = a.Kind,
          .Name = a.Name,
          .URL = a.URL,
          .MediaType = a.MediaType,
          .Metadata = provider::JSONMap(a.Metadata.begin(), a.Metadata.end()),
          .ProviderRef = a.ProviderRef};
}

sdk::HostedItem HostedItemToPublic(const provider::HostedItem& h) {
  return {.ID = h.ID,
          .Type = h.Type,
          .Status = h.Status,
          .OutputIndex = h.OutputIndex,
          .Metadata = sdk::JSONMap(h.Metadata.begin(), h.Metadata.end())};
}

// Has to mirror HostedItemToPublic: a field added to only one of the two would be dropped on a
// round trip.
provider::HostedItem HostedItemFromPublic(const sdk::HostedItem& h) {
  return {.ID = h.ID,
          .Type = h.Type,
          .Status = h.Status,
          .OutputIndex = h.OutputIndex,
          .Metadata = provider::JSONMap(h.Metadata.begin(), h.Metadata.end())};
}

// Copies the old and new text in full along with the unified form, so a large diff is duplicated
// here. Truncated is passed on unchanged.
sdk::FileDiff DiffToPublic(const tools::FileDiff& d) {
  return {.Path = d.Path,
          .Added = d.Added,
          .Deleted = d.Deleted,
          .AddedLines = d.AddedLines,
          .DeletedLines = d.DeletedLines,
          .Unified = d.Unified,
          .OldText = d.OldText,
          .NewText = d.NewText,
          .Truncated = d.Truncated};
}

sdk::TaskPlan PlanToPublic(const tools::TaskPlan& p) {
  sdk::TaskPlan out{.Title = p.Title, .Steps = {}, .Note = p.Note};
  // Steps are appended one by one in plan order, each with its title and status only.
  for (const auto& s : p.Steps) out.Steps.push_back({.Title = s.Title, .Status = s.Status});
  return out;
}

}  // namespace

// Designated initializers must follow the order in which the struct declares its members. The
// public type has MimeType before Data and the internal one has them the other way round, so the
// two lists cannot be copied over each other.
sdk::ImageContent ImageToPublic(const provider::ImageContent& i) {
  return {.MimeType = i.MimeType,
          .Data = i.Data,
          .Width = i.Width,
          .Height = i.Height,
          .Bytes = i.Bytes,
          .OriginalWidth = i.OriginalWidth,
          .OriginalHeight = i.OriginalHeight,
          .OriginalBytes = i.OriginalBytes,
          .Detail = i.Detail,
          .Scale = i.Scale,
          .Cropped = i.Cropped,
          .CropX = i.CropX,
          .CropY = i.CropY,
          .CropWidth = i.CropWidth,
          .CropHeight = i.CropHeight};
}

// Size, original size, scale and crop are carried along with the data, so the record of how an
// image was resized or cut is kept without decoding it.
provider::ImageContent ImageFromPublic(const sdk::ImageContent& i) {
  return {.Data = i.Data,
          .MimeType = i.MimeType,
          .Width = i.Width,
          .Height = i.Height,
          .Bytes = i.Bytes,
          .OriginalWidth = i.OriginalWidth,
          .OriginalHeight = i.OriginalHeight,
          .OriginalBytes = i.OriginalBytes,
          .Detail = i.Detail,
          .Scale = i.Scale,
          .Cropped = i.Cropped,
          .CropX = i.CropX,
          .CropY = i.CropY,
          .CropWidth = i.CropWidth,
          .CropHeight = i.CropHeight};
}

// The reasoning count and the cost are not passed on. The total is copied and not recomputed from
// the parts.
sdk::Usage UsageToPublic(const provider::Usage& u) {
  return {.InputTokens = u.Input,
          .OutputTokens = u.Output,
          .CacheRead = u.CacheRead,
          .CacheWrite = u.CacheWrite,
          .TotalTokens = u.TotalTokens,
          .Cost = {}};
}

// The public type supplies no reasoning count, so it is set to 0: usage with Reasoning 50 that
// goes out through UsageToPublic and comes back here has 0, with its total unchanged.
provider::Usage UsageFromPublic(const sdk::Usage& u) {
  return {.Input = u.InputTokens,
          .Output = u.OutputTokens,
          .Reasoning = 0,
          .CacheRead = u.CacheRead,
          .CacheWrite = u.CacheWrite,
          .TotalTokens = u.TotalTokens,
          .Cost = {}};
}

sdk::ContextUsage ContextUsageToPublic(const context::ContextUsage& u) {
  return {.Tokens = u.Tokens,
          .TotalTokens = u.TotalTokens,
          .Input = u.Input,
          .CacheRead = u.CacheRead,
          .CacheWrite = u.CacheWrite,
          .ContextWindow = u.ContextWindow,
          .Percent = u.Percent};
}

sdk::ToolDefinition ToolDefinitionToPublic(const provider::ToolDefinition& d) {
  return {.Name = d.Name,
          .Description = d.Description,
          .Parameters = d.Parameters,
          .Kind = d.Kind,
          .Format = d.Format,
          .Provider = d.Provider,
          .ProviderType = d.ProviderType,
          .Model = d.Model};
}

sdk::ContentBlock ContentBlockToPublic(const provider::ContentBlock& b) {
  sdk::ContentBlock out;
  out.Type = b.Type;
  out.Text = b.Text;
  out.Thinking = b.Thinking;
  out.Signature = b.Signature;
  // Each nested part is an optional of its own, tested separately and not inferred from Type. A
  // block whose Type names a part it does not hold is passed on just like that.
  if (b.ToolCall) out.ToolCall = ToolCallToPublic(*b.ToolCall);
  if (b.Image) out.Image = ImageToPublic(*b.Image);
  if (b.Audio) {
    const auto& a = *b.Audio;
    out.Audio = sdk::AudioContent{.MimeType = a.MimeType,
                                  .Format = a.Format,
                                  .Data = a.Data,
                                  .URL = a.URL,
                                  .Bytes = a.Bytes};
  }
  if (b.Video) {
    const auto& v = *b.Video;
    out.Video =
        sdk::VideoContent{.MimeType = v.MimeType, .Data = v.Data, .URL = v.URL, .Bytes = v.Bytes};
  }
  if (b.File) {
    const auto& f = *b.File;
    out.File = sdk::FileContent{.ID = f.ID,
                                .URL = f.URL,
                                .Data = f.Data,
                                .Filename = f.Filename,
                                .MimeType = f.MimeType,
                                .Title = f.Title,
                                .Description = f.Description,
                                .Size = f.Size};
  }
  if (b.CacheControl) out.CacheControl = sdk::CacheControl{.Type = b.CacheControl->Type};
  return out;
}

// The mirror of ContentBlockToPublic; a new kind of content has to be added to both, or it
// disappears in one direction without any error.
provider::ContentBlock ContentBlockFromPublic(const sdk::ContentBlock& b) {
  provider::ContentBlock out;
  out.Type = b.Type;
  out.Text = b.Text;
  out.Thinking = b.Thinking;
  out.Signature = b.Signature;
  if (b.ToolCall) out.ToolCall = ToolCallFromPublic(*b.ToolCall);
  if (b.Image) out.Image = ImageFromPublic(*b.Image);
  if (b.Audio) {
    const auto& a = *b.Audio;
    out.Audio = provider::AudioContent{.MimeType = a.MimeType,
                                       .Format = a.Format,
                                       .Data = a.Data,
                                       .URL = a.URL,
                                       .Bytes = a.Bytes};
  }
  if (b.Video) {
    const auto& v = *b.Video;
    out.Video = provider::VideoContent{
        .MimeType = v.MimeType, .Data = v.Data, .URL = v.URL, .Bytes = v.Bytes};
  }
  if (b.File) {
    const auto& f = *b.File;
    out.File = provider::FileContent{.ID = f.ID,
                                     .URL = f.URL,
                                     .Data = f.Data,
                                     .Filename = f.Filename,
                                     .MimeType = f.MimeType,
                                     .Title = f.Title,
                                     .Description = f.Description,
                                     .Size = f.Size};
  }
  if (b.CacheControl) out.CacheControl = provider::CacheControl{.Type = b.CacheControl->Type};
  return out;
}

sdk::Message MessageToPublic(const provider::Message& m) {
  sdk::Message out;
  out.Role = m.Role;
  out.Content = m.Content;
  // Blocks and attachments keep their order, and Content is copied beside them without being
  // merged into the blocks.
  out.Contents = MapAll<sdk::ContentBlock>(m.Contents, ContentBlockToPublic);
  out.Attachments = MapAll<sdk::Attachment>(m.Attachments, AttachmentToPublic);
  out.IsError = m.IsError;
  out.SystemInjected = m.SystemInjected;
  out.ToolCallID = m.ToolCallID;
  out.ToolName = m.ToolName;
  out.ToolKind = m.ToolKind;
  // Usage left unset means none was reported, which differs from a usage of zeros.
  if (m.Usage) out.Usage = UsageToPublic(*m.Usage);
  return out;
}

// Used for messages coming in from the public side. Usage passes through UsageFromPublic, so it
// arrives without a reasoning count or cost.
provider::Message MessageFromPublic(const sdk::Message& m) {
  provider::Message out;
  out.Role = m.Role;
  out.Content = m.Content;
  out.Contents = MapAll<provider::ContentBlock>(m.Contents, ContentBlockFromPublic);
  out.Attachments = MapAll<provider::Attachment>(m.Attachments, AttachmentFromPublic);
  out.IsError = m.IsError;
  out.SystemInjected = m.SystemInjected;
  out.ToolCallID = m.ToolCallID;
  out.ToolName = m.ToolName;
  out.ToolKind = m.ToolKind;
  if (m.Usage) out.Usage = UsageFromPublic(*m.Usage);
  return out;
}

std::vector<sdk::Message> MessagesToPublic(const std::vector<provider::Message>& messages) {
  return MapAll<sdk::Message>(messages, MessageToPublic);
}

std::vector<provider::Message> MessagesFromPublic(const std::vector<sdk::Message>& messages) {
  return MapAll<provider::Message>(messages, MessageFromPublic);
}

sdk::EventType EventTypeToPublic(int internal_type) {
  // The first 24 values are cast by number, which relies on both enums giving 0 to 23 the same
  // meaning. Inserting or reordering a value in that range of either enum would silently turn
  // events into other ones.
  if (internal_type >= 0 && internal_type <= 23) return static_cast<sdk::EventType>(internal_type);
  // Above 23 the numbers are not relied on, so each type is matched by name. A new internal type
  // needs a case here to reach the public side as itself.
  switch (static_cast<EventType>(internal_type)) {
    case EventType::kRetry:
      return sdk::EventType::kRetry;
    case EventType::kCompactionStart:
      return sdk::EventType::kCompactionStart;
    case EventType::kCompactionEnd:
      return sdk::EventType::kCompactionEnd;
    case EventType::kContextPressure:
      return sdk::EventType::kContextPressure;
    case EventType::kBudgetPressure:
      return sdk::EventType::kBudgetPressure;
    case EventType::kRunFinished:
      return sdk::EventType::kRunFinished;
    default:
      // Whatever is left, negative numbers included, is shown as a status message, so the cast
      // above is not applied to a number out of its range.
      return sdk::EventType::kStatusMessage;
  }
}

// Copies the fields whatever the type of the event, without checking which ones belong to it. A
// field added to the internal event stays invisible to public readers until it is added here.
sdk::Event EventToPublic(const Event& e) {
  sdk::Event out;
  out.AgentID = e.AgentID;
  out.Type = EventTypeToPublic(static_cast<int>(e.Type));
  out.MemberID = e.MemberID;
  out.ExpertID = e.ExpertID;
  out.MemberDisplayName = e.MemberDisplayName;
  out.MemberEmoji = e.MemberEmoji;
  out.MemberRole = e.MemberRole;
  out.Messages = MessagesToPublic(e.Messages);
  // Both single messages are converted even when the event carries none; an empty message then
  // simply gives an empty one.
  out.TurnMessage = MessageToPublic(e.TurnMessage);
  out.TurnToolResults = MessagesToPublic(e.TurnToolResults);
  out.Message = MessageToPublic(e.Message);
  out.TextDelta = e.TextDelta;
  out.ThinkDelta = e.ThinkDelta;
  if (e.HostedItem) out.HostedItem = HostedItemToPublic(*e.HostedItem);
  if (e.ToolCall) out.ToolCall = ToolCallToPublic(*e.ToolCall);
  out.ToolCallID = e.ToolCallID;
  out.ToolName = e.ToolName;
  out.ToolArgs = e.ToolArgs;
  out.ToolResult = e.ToolResult;
  if (e.ToolDiff) out.ToolDiff = DiffToPublic(*e.ToolDiff);
  // Assigned without a converter, unlike the diff and the plan around it; the same goes for Error
  // further down.
  out.ToolError = e.ToolError;
  out.ToolExecutionState = e.ToolExecutionState;
  // Event images hold only a type and data, so they are copied directly and do not go through
  // ImageToPublic.
  for (const auto& img : e.ToolImages) {
    out.ToolImages.push_back({.MimeType = img.MimeType, .Data = img.Data});
  }
  if (e.Plan) out.Plan = PlanToPublic(*e.Plan);
  out.ApprovalID = e.ApprovalID;
  out.ApprovalTool = e.ApprovalTool;
  out.ApprovalArgs = e.ApprovalArgs;
  out.QuestionID = e.QuestionID;
  out.QuestionText = e.QuestionText;
  out.QuestionOptions = e.QuestionOptions;
  out.QuestionContext = e.QuestionContext;
  out.StatusMessage = e.StatusMessage;
  out.ResponseStateFailureClass = e.ResponseStateFailureClass;
  out.RetryStatus = e.RetryStatus;
  out.RetryAttempt = e.RetryAttempt;
  out.RetryMaxAttempts = e.RetryMaxAttempts;
  out.RetryAfterMS = e.RetryAfterMS;
  out.RetryMaxTokens = e.RetryMaxTokens;
  out.RetryReason = e.RetryReason;
  out.RetryContinue = e.RetryContinue;
  out.Done = e.Done;
  out.StopReason = e.StopReason;
  out.Error = e.Error;
  out.Status = e.Status;
  if (e.Usage) out.Usage = UsageToPublic(*e.Usage);
  out.Attachments = MapAll<sdk::Attachment>(e.Attachments, AttachmentToPublic);
  if (e.ContextUsage) out.ContextUsage = ContextUsageToPublic(*e.ContextUsage);
  return out;
}

provider::ModelPtr ModelInfoToInternal(const sdk::ModelInfo& info) {
  // Each call makes a new model, so two conversions of the same info share nothing. Fields not set
  // here keep the defaults of provider::Model.
  auto m = std::make_shared<provider::Model>();
  m->ID = info.ID;
  m->Name = info.Name;
  m->Provider = info.Provider;
  m->Reasoning = info.Reasoning;
  m->Input = info.Input;
  m->ContextWindow = info.ContextWindow;
  m->MaxTokens = info.MaxTokens;
  // Compat stays unset when the public info has none, so code that reads the model can tell
  // "nothing stated" from a set of explicit values.
  if (info.Compat) {
    const sdk::ModelCompat& c = *info.Compat;
    provider::ModelCompat compat;
    compat.ThinkingFormat = c.ThinkingFormat;
    compat.RequiresReasoningContentOnAssistant = c.RequiresReasoningContentOnAssistant;
    compat.ForceAdaptiveThinking = c.ForceAdaptiveThinking;
    compat.SupportsDeveloperRole = c.SupportsDeveloperRole;
    compat.SupportsStore = c.SupportsStore;
    compat.SupportsReasoningEffort = c.SupportsReasoningEffort;
    compat.SupportsStrictMode = c.SupportsStrictMode;
    compat.MaxTokensField = c.MaxTokensField;
    compat.DisableSamplingParams = c.DisableSamplingParams;
    compat.SupportsCacheControlOnTools = c.SupportsCacheControlOnTools;
    compat.SupportsLongCacheRetention = c.SupportsLongCacheRetention;
    compat.SendSessionAffinityHeaders = c.SendSessionAffinityHeaders;
    compat.SupportsEagerToolInputStreaming = c.SupportsEagerToolInputStreaming;
    m->Compat = std::move(compat);
  }
  return m;
}

sdk::ChatParams ChatParamsToPublic(const provider::ChatParams& p) {
  sdk::ChatParams out;
  // The whole conversation is copied for each request, images included, so the cost grows with the
  // length of the session.
  out.Messages = MessagesToPublic(p.Messages);
  out.Tools = MapAll<sdk::ToolDefinition>(p.Tools, ToolDefinitionToPublic);
  out.SystemPrompt = p.SystemPrompt;
  out.ThinkingLevel = p.ThinkingLevel;
  out.MaxTokens = p.MaxTokens;
  out.ModelID = p.ModelID;
  // The signal's own context: it ends when the signal closes and needs no watcher.
  out.Abort = p.Abort.Done();
  return out;
}

provider::StreamEvent StreamEventFromPublic(const sdk::StreamEvent& e) {
  using In = sdk::StreamEventType;
  using Out = provider::StreamEventType;
  provider::StreamEvent out;
  // Types are matched by name and not cast, so the two stream enums may number their values
  // differently.
  switch (e.Type) {
    case In::kTextDelta:
      out.Type = Out::kTextDelta;
      break;
    case In::kThinkDelta:
      out.Type = Out::kThinkDelta;
      break;
    case In::kToolCall:
      out.Type = Out::kToolCall;
      break;
    case In::kUsage:
      out.Type = Out::kUsage;
      break;
    case In::kDone:
      out.Type = Out::kDone;
      break;
    case In::kError:
      out.Type = Out::kError;
      break;
    case In::kHostedItem:
      out.Type = Out::kHostedItem;
      break;
    case In::kRetry:
      out.Type = Out::kRetry;
      break;
    // Types without an internal counterpart land here as well, so a public value added later is
    // harmless until it gets a case of its own.
    default:
      out.Type = Out::kStart;  // carries nothing the loop reads
      break;
  }
  // The payload is copied for every type, even one mapped to kStart; readers are expected to look
  // at Type first.
  out.TextDelta = e.TextDelta;
  out.ThinkDelta = e.ThinkDelta;
  out.StopReason = e.StopReason;
  out.Error = e.Error;
  out.RetryAttempt = e.RetryAttempt;
  // Two internal fields are filled from one public field: RetryMaxAttempts 3 gives 3 in both, so
  // they agree whichever one is read.
  out.RetryMax = e.RetryMaxAttempts;
  out.RetryMaxAttempts = e.RetryMaxAttempts;
  out.RetryAfterMS = e.RetryAfterMS;
  out.Attachments = MapAll<provider::Attachment>(e.Attachments, AttachmentFromPublic);
  if (e.HostedItem) out.HostedItem = HostedItemFromPublic(*e.HostedItem);
  if (e.ToolCall) out.ToolCall = ToolCallFromPublic(*e.ToolCall);
  if (e.Usage) out.Usage = UsageFromPublic(*e.Usage);
  return out;
}

// ---------------------------------------------------------------------------------------
// Relays

sdk::EventQueue WrapEventChan(const EventChannel& events, OwnedThreads& relays) {
  // The queue has a bounded capacity, so a reader that falls behind can hold up the relay, and
  // through it the agent's own channel.
  auto out = MakeChannel<sdk::Event>(kEventChannelCapacity);
  // With no source there is nothing to relay; the queue is returned already closed, so a reader
  // ends at once instead of waiting for ever.
  if (!events) {
    out->Close();
    return out;
  }
  // The closure holds its own copies of both channel handles, so they stay alive after this
  // function returns. The thread belongs to `relays`, whose stop request ends the sending.
  relays.Start([events, out](std::stop_token stop) {
    // Send waits on a Context, while the thread is stopped by a stop_token, so the token is turned
    // into a context that the callback below cancels. If the stop was requested before this point,
    // the callback runs at once, and no event is lost to a race between the two.
    auto [stopped, cancel] = Context::WithCancel(Context::Background());
    std::stop_callback on_stop(stop, [cancel] { cancel(); });
    // Recv gives nothing once the source is closed and empty, and that alone ends the loop. A stop
    // request does not, so the agent has to close its channel for this thread to finish.
    while (auto ev = events->Recv()) {
      // Once the owner is going away nobody reads `out`: keep draining so the run can end.
      if (stopped.IsDone()) continue;
      // Passing `stopped` lets a stop request release a Send that is waiting for room in the
      // queue; otherwise the thread could hang on a reader that has gone.
      out->Send(EventToPublic(*ev), stopped);
    }
    // Closed after the last event has been handed over, so a reader that takes everything up to
    // the end has seen the whole run. It is closed after a stop as well.
    out->Close();
  });
  return out;
}

}  // namespace quarn::agent
