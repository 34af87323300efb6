// The root schema text and the required-columns table of sessions.db.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quarn::dao {

/// The script of CREATE TABLE and CREATE INDEX statements (none with IF NOT EXISTS) that
/// makes the 28 root tables of an empty sessions database. Built once; read-only after.
const std::string& rootSchemaSQL();

/// For each of the 33 checked tables, the columns every open file must have, in the order
/// they are named when missing. Built once; read-only after.
const std::map<std::string, std::vector<std::string>>& requiredSchemaColumns();

/// The tables of the root schema text, in its order.
const std::vector<std::string>& RootTableNames();

}  // namespace quarn::dao
