// Which sessions a paged listing of the catalogue reads, for the listing statements and the
// catalogue functions over them.
#pragma once

#include <span>
#include <string>

namespace quarn::dao {

/// Every field narrows the listing; the zero value lists every session.
struct SessionListFilter {
  /// Only sessions whose work directory is exactly one of these; empty: any.
  std::span<const std::string> cwds{};
  /// Only sessions with at least one message.
  bool messages_only = false;
  /// Only the sessions of this project (its id, matched exactly); empty: any.
  std::string project_id{};
  /// Only the sessions of no project; not together with a project id.
  bool ungrouped = false;
};

}  // namespace quarn::dao
