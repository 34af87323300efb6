// Tables of sessions.db: attachments and outbound deliveries.
#include "internal/dao/schema_tables.hpp"

namespace quarn::dao {
namespace {

// Rows follow their session on delete, but run_id is plain text without a foreign key, so an
// attachment may have no run (the empty string) or name one that is gone. expires_at has no
// default, so an insert must supply it.
constexpr ColumnSpec kSessionAttachmentsColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"run_id", "TEXT NOT NULL DEFAULT ''"},
    {"origin", "TEXT NOT NULL DEFAULT ''"},
    {"kind", "TEXT NOT NULL"},
    {"filename", "TEXT NOT NULL DEFAULT ''"},
    {"media_type", "TEXT NOT NULL DEFAULT ''"},
    {"byte_size", "INTEGER NOT NULL DEFAULT 0"},
    {"sha256", "TEXT NOT NULL DEFAULT ''"},
    {"storage_key", "TEXT NOT NULL"},
    {"status", "TEXT NOT NULL"},
    {"created_at", "TEXT NOT NULL"},
    {"expires_at", "TEXT NOT NULL"},
    {"metadata", "TEXT NOT NULL DEFAULT '{}'"},
};
// Serves one session's attachments in order of creation without a separate sort.
constexpr IndexSpec kSessionAttachmentsIndexes[] = {
    {.name = "idx_session_attachments_session",
     .table = "session_attachments",
     .columns = "session_id, created_at"},
};

// No uniqueness covers attachment and target, so sending the same attachment twice to one target
// can be kept as two rows, each with its own status.
constexpr ColumnSpec kAttachmentDeliveriesColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"attachment_id", "TEXT NOT NULL REFERENCES session_attachments(id) ON DELETE CASCADE"},
    {"run_id", "TEXT NOT NULL DEFAULT ''"},
    {"platform", "TEXT NOT NULL"},
    {"target_id", "TEXT NOT NULL DEFAULT ''"},
    {"status", "TEXT NOT NULL"},
    {"provider_message_id", "TEXT NOT NULL DEFAULT ''"},
    {"failure_code", "TEXT NOT NULL DEFAULT ''"},
    {"created_at", "TEXT NOT NULL"},
    {"updated_at", "TEXT NOT NULL"},
};
constexpr IndexSpec kAttachmentDeliveriesIndexes[] = {
    {.name = "idx_attachment_deliveries_attachment",
     .table = "attachment_deliveries",
     .columns = "attachment_id, updated_at"},
};

// Here run_id is a real foreign key, unlike in session_attachments: the run must exist first, and
// deleting it removes the intent.
constexpr ColumnSpec kDeliveryIntentsColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"session_id", "TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE"},
    {"run_id", "TEXT NOT NULL REFERENCES session_runs(id) ON DELETE CASCADE"},
    {"platform", "TEXT NOT NULL"},
    {"target_id", "TEXT NOT NULL DEFAULT ''"},
    {"reply_message_id", "TEXT NOT NULL DEFAULT ''"},
    {"transport_context", "TEXT NOT NULL DEFAULT '{}'"},
    {"status", "TEXT NOT NULL"},
    {"created_at", "TEXT NOT NULL"},
    {"updated_at", "TEXT NOT NULL"},
};
// A run holds one intent per platform and target. The empty default of target_id takes part as an
// ordinary value, so two intents without a target on one platform collide; NULLs would not.
constexpr std::string_view kDeliveryIntentsConstraints[] = {
    "UNIQUE(run_id, platform, target_id)",
};
constexpr IndexSpec kDeliveryIntentsIndexes[] = {
    {.name = "idx_delivery_intents_session_status",
     .table = "delivery_intents",
     .columns = "session_id, status, updated_at"},
};

// Both RESTRICT references block a delete: an attachment stays while an operation names it, and so
// does an operation that another depends on. The last column is tagged 43. SQLite's ADD COLUMN
// appends at the end and refuses NOT NULL without a default, which a nullable last column
// satisfies.
constexpr ColumnSpec kDeliveryOperationsColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"intent_id", "TEXT NOT NULL REFERENCES delivery_intents(id) ON DELETE CASCADE"},
    {"operation_key", "TEXT NOT NULL"},
    {"artifact_id", "TEXT REFERENCES session_attachments(id) ON DELETE RESTRICT"},
    {"operation_kind", "TEXT NOT NULL"},
    {"sequence", "INTEGER NOT NULL"},
    {"depends_on", "TEXT REFERENCES delivery_operations(id) ON DELETE RESTRICT"},
    {"idempotency_key", "TEXT NOT NULL"},
    {"payload_digest", "TEXT NOT NULL"},
    {"status", "TEXT NOT NULL"},
    {"provider_asset_id", "TEXT NOT NULL DEFAULT ''"},
    {"provider_message_id", "TEXT NOT NULL DEFAULT ''"},
    {"provider_state", "TEXT NOT NULL DEFAULT '{}'"},
    {"attempt_count", "INTEGER NOT NULL DEFAULT 0"},
    {"next_attempt_at", "INTEGER"},
    {"failure_code", "TEXT NOT NULL DEFAULT ''"},
    {"lease_owner", "TEXT NOT NULL DEFAULT ''"},
    {"lease_epoch", "INTEGER NOT NULL DEFAULT 0"},
    {"lease_expires_at", "INTEGER"},
    {"created_at", "TEXT NOT NULL"},
    {"updated_at", "TEXT NOT NULL"},
    {"retry_window_started_at", "TEXT", 43},
};
// Both keys are scoped to the intent: sequence 1 may occur once in each of two intents, but not
// twice in one.
constexpr std::string_view kDeliveryOperationsConstraints[] = {
    "UNIQUE(intent_id, operation_key)",
    "UNIQUE(intent_id, sequence)",
};
// Leads with status, so a query that fixes the status can range over next_attempt_at. The columns
// after that can only filter within the range.
constexpr IndexSpec kDeliveryOperationsIndexes[] = {
    {.name = "idx_delivery_operations_claim",
     .table = "delivery_operations",
     .columns = "status, next_attempt_at, lease_expires_at, sequence"},
};

// The order here does not shape the root script, which looks tables up by name. Removing one of
// these four while kRootOrder still lists it makes rootSchemaSQL abort.
constexpr TableSpec kDeliveryTables[] = {
    {.name = "session_attachments",
     .columns = kSessionAttachmentsColumns,
     .indexes = kSessionAttachmentsIndexes},
    {.name = "attachment_deliveries",
     .columns = kAttachmentDeliveriesColumns,
     .indexes = kAttachmentDeliveriesIndexes},
    {.name = "delivery_intents",
     .columns = kDeliveryIntentsColumns,
     .constraints = kDeliveryIntentsConstraints,
     .indexes = kDeliveryIntentsIndexes},
    {.name = "delivery_operations",
     .columns = kDeliveryOperationsColumns,
     .constraints = kDeliveryOperationsConstraints,
     .indexes = kDeliveryOperationsIndexes},
};

}  // namespace

// The span views a constant array with static storage, so callers own nothing and may keep it.
std::span<const TableSpec> DeliveryTables() { return kDeliveryTables; }

}  // namespace quarn::dao
