// The floor of a resume for scripts/bench-history --decode-floor: reads a session's rows and
// decodes each into a JSON value kept in a vector, as the simplest program would.
//   g++ -O2 -std=c++20 scripts/bench-history-decode.cpp -lsqlite3 -o /tmp/bench-history-decode
//   bench-history-decode DATABASE SESSION_ID
#include <sqlite3.h>
#include <nlohmann/json.hpp>
#include <cstdio>
#include <string>
#include <vector>
int main(int argc, char** argv) {
  sqlite3* db;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, "SELECT type, data FROM entries WHERE session_id = ? ORDER BY seq", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, argv[2], -1, SQLITE_STATIC);
  std::vector<nlohmann::json> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const char* d = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    rows.push_back(nlohmann::json::parse(d, d + sqlite3_column_bytes(st, 1)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::printf("%zu\n", rows.size());
}
