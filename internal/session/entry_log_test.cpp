/*
 * Fills a log with marshalled entries, then appends records, and checks that both parts give back
 * the same kinds, ids and content. Message and ModelChange build the records, and Stored turns
 * them into the JSON text that AppendStored expects. The stored entries go in first, as the log
 * requires.
 */
#include "internal/session/entry_log.hpp"

#include <gtest/gtest.h>

#include "internal/session/test_helpers.hpp"

namespace quarn::session {
namespace {

MessageEntry Message(std::string id, std::string text) {
  MessageEntry e;
  e.Type = std::string(kEntryMessage);
  e.ID = std::move(id);
  e.Message = User(std::move(text));
  return e;
}

ModelChangeEntry ModelChange(std::string id, std::string model) {
  ModelChangeEntry e;
  e.Type = std::string(kEntryModelChange);
  e.ID = std::move(id);
  e.ModelID = std::move(model);
  return e;
}

// A failed marshal is reported and yields an empty string, so the test goes on.
std::string Stored(const Entry& e) {
  auto json = marshalSessionEntry(e);
  EXPECT_TRUE(json) << json.error().message();
  return json ? *json : "";
}

TEST(EntryLog, StoredTextAndAppendedRecordsReadAlike) {
  // Small entries over several text blocks, one larger than any block, then appended records.
  std::vector<Entry> stored;
  // The texts alone come to 600,000 characters, more than two blocks of 256 KiB can hold.
  for (int i = 0; i < 3000; ++i) {
    stored.push_back(Message("m" + std::to_string(i), std::string(200, 'a' + i % 26)));
    if (i == 1500) stored.push_back(Message("big", std::string(300 << 10, 'z')));
    if (i == 10) stored.push_back(ModelChange("mc-stored", "stored-model"));
  }
  EntryLog log;
  log.Reserve(stored.size());
  std::vector<std::string> texts;
  for (const Entry& e : stored) {
    texts.push_back(Stored(e));
    log.AppendStored(e.index(), BaseOf(e).ID, texts.back());
  }
  log.ShrinkToFit();
  // Nothing is appended yet, so this finds the stored change at index 11, behind m0 to m10.
  EXPECT_EQ(log.Latest<ModelChangeEntry>()->ModelID, "stored-model");
  log.Append(Message("appended", "new"));
  log.Append(ModelChange("mc-appended", "appended-model"));

  ASSERT_EQ(log.size(), stored.size() + 2);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    ASSERT_EQ(log.KindAt(i), stored[i].index()) << i;
    ASSERT_EQ(log.IDAt(i), BaseOf(stored[i]).ID) << i;
    // Marshalling the decoded entry again compares its whole JSON form in one step.
    ASSERT_EQ(Stored(log.At(i)), texts[i]) << i;
  }
  EXPECT_EQ(log.IDAt(stored.size()), "appended");
  EXPECT_EQ(log.KindAt(stored.size() + 1), kEntryKindOf<ModelChangeEntry>);
  EXPECT_EQ(log.Latest<ModelChangeEntry>()->ModelID, "appended-model");
  EXPECT_FALSE(log.Latest<CompactionEntry>());

  // Taken entries are the reader's own: changing one leaves the log as it was.
  for (std::size_t i : {std::size_t{0}, stored.size()}) {
    // Index 0 covers a fresh decoding, stored.size() the copy of an appended record.
    log.Take(i, [](Entry&& e) { std::get<MessageEntry>(e).Message.Content = "changed"; });
    log.With(i, [](const Entry& e) {
      EXPECT_NE(std::get<MessageEntry>(e).Message.Content, "changed");
    });
  }
  const std::vector<Entry> all = log.Decoded();
  ASSERT_EQ(all.size(), log.size());
  // Before the big entry come 1501 messages, m0 to m1500, and one model change, which puts it at
  // index 1502.
  EXPECT_EQ(std::get<MessageEntry>(all[1501 + 1]).Message.Content.size(), 300u << 10);

  log.clear();
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(log.Latest<ModelChangeEntry>());
}

}  // namespace
}  // namespace quarn::session
