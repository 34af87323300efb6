// The knowledge-base errors that callers in other subsystems tell apart by identity.
#pragma once

#include "internal/agentruntime/knowledge/store.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::knowledge {

inline const ErrorKind kKnowledgeBaseServiceNil{"knowledge base service is nil"};
inline const ErrorKind kKnowledgeBaseDisabled{"knowledge base is disabled"};
// The store raises these two as well; one object each keeps the identity across both.
inline const ErrorKind& kKnowledgeBaseUnindexed = store::kKnowledgeBaseNoCompletedIndex;
inline const ErrorKind& kKnowledgeBaseRootUnavailable = store::kKnowledgeBaseRootUnavailable;
inline const ErrorKind kKnowledgeBaseIndexerModelUnavailable{
    "knowledge base indexer model is unavailable"};

}  // namespace quarn::agentruntime::knowledge
