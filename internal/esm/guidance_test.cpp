/*
 * Checks the guidance queue and the steering source against a real store. Notes are added, listed,
 * consumed and kept beyond the objective's own life. The steering tests change the objective step
 * by step and poll after each change, so they rely on the store giving every write a new
 * UpdatedAt.
 */
#include "internal/esm/guidance.hpp"

#include <gtest/gtest.h>

#include "internal/esm/esm_test_support.hpp"

namespace quarn::esm {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, GuidanceNotesQueueAndConsume) {
  ObjectiveResult none = store().AddGuidance(ctx(), "s1", "check the tests");
  ASSERT_TRUE(none.err);
  EXPECT_TRUE(IsError(*none.err, ErrObjectiveNotFound));
  EXPECT_TRUE(store().PendingGuidance(ctx(), "s1")->empty()) << "nothing was stored";

  Objective o = MakeActive("s1");
  ObjectiveResult added = store().AddGuidance(ctx(), "s1", "  check the tests  ");
  ASSERT_TRUE(added.ok()) << added.err->message();
  EXPECT_EQ(added.objective, o) << "the objective as read before the note";
  // Overwrites the stored row directly, which skips the candidate and audit steps that a real
  // completion goes through.
  Objective done = o;
  done.Status = kStatusComplete;
  Put(done);
  ASSERT_TRUE(store().AddGuidance(ctx(), "s1", "and the docs").ok()) << "every status takes notes";

  auto pending = store().PendingGuidance(ctx(), "s1");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].Guidance, "check the tests");
  // The note carries the UpdatedAt of the objective as it was read for the insert.
  EXPECT_EQ((*pending)[0].ObjectiveVersion, formatTime(o.UpdatedAt));
  EXPECT_TRUE((*pending)[0].ID.starts_with("guidance-"));
  EXPECT_EQ((*pending)[1].Guidance, "and the docs");

  EXPECT_EQ(FormatGuidanceSuffix(*pending),
            "\n\nUser guidance queued for this objective:\n- check the tests\n- and the docs\n");
  EXPECT_EQ(FormatGuidanceSuffix({}), "");

  // Consumes the first note by id; the second must stay pending.
  ASSERT_TRUE(store().ConsumeGuidance(ctx(), "s1", {(*pending)[0].ID}));
  auto left = store().PendingGuidance(ctx(), "s1");
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Guidance, "and the docs");

  ASSERT_TRUE(store().Clear(ctx(), "s1"));
  EXPECT_EQ(store().PendingGuidance(ctx(), "s1")->size(), 1u) << "notes belong to the session";
}

TEST_F(StoreTest, PendingGuidanceIsBoundedOldestFirst) {
  MakeActive("s1");
  // Two more than the limit of 100, so notes 100 and 101 are the ones left out of the list.
  for (int i = 0; i < 102; ++i) {
    ASSERT_TRUE(store().AddGuidance(ctx(), "s1", "note " + std::to_string(i)).ok());
  }
  auto pending = store().PendingGuidance(ctx(), "s1");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 100u);
  EXPECT_EQ(pending->front().Guidance, "note 0");
  EXPECT_EQ(pending->back().Guidance, "note 99");
}

TEST_F(StoreTest, SteeringYieldsOneMessagePerChangeOfAnActiveObjective) {
  auto source = std::make_shared<SteeringSource>(store_, "s1");
  agent::SteeringFunc next = SteeringFuncOf(source);
  EXPECT_TRUE(next().empty()) << "no objective yet";

  MakeActive("s1");
  std::vector<provider::Message> first = next();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].SystemInjected);
  EXPECT_NE(first[0].Content.find("<objective>\nship it\n</objective>"), std::string::npos);
  EXPECT_TRUE(next().empty()) << "nothing changed";

  // Zero tokens and zero milliseconds are still saved, which moves UpdatedAt and with it the
  // version.
  ASSERT_TRUE(store().AccountUsage(ctx(), "s1", 0, 0).ok());
  std::vector<provider::Message> after_usage = next();
  ASSERT_EQ(after_usage.size(), 1u) << "accounting changes the version";

  ASSERT_TRUE(store().Pause(ctx(), "s1").ok());
  EXPECT_TRUE(next().empty()) << "a paused objective steers nothing";
  ASSERT_TRUE(store().Resume(ctx(), "s1").ok());
  // The resume is a change against the paused version, which the source had recorded without
  // sending a message.
  EXPECT_EQ(next().size(), 1u);

  ASSERT_TRUE(store().Clear(ctx(), "s1"));
  EXPECT_TRUE(next().empty());
  MakeActive("s1");
  EXPECT_EQ(next().size(), 1u) << "a new objective is a new version";

  // A new source starts with an empty last version, so it reports a state that the first one has
  // already delivered.
  auto other = std::make_shared<SteeringSource>(store_, "s1");
  EXPECT_EQ(other->Next().size(), 1u) << "each source sees the change itself";
  EXPECT_TRUE(SteeringSource(nullptr, "s1").Next().empty());
  EXPECT_TRUE(SteeringSource(store_, "").Next().empty());
  EXPECT_FALSE(SteeringFuncOf(nullptr));
}

TEST(SteeringVersion, JoinsTheFiveTexts) {
  Objective o;
  o.ESMID = "esm-1";
  // Half a second in nanoseconds; the text drops the trailing zeros and ends in ".5Z".
  o.UpdatedAt = Time::FromUnix(1760000000, 500000000);
  o.Status = "active";
  o.Phase = "worker";
  // The separator inside the objective's text is not escaped: versions are compared for equality,
  // not split again.
  o.Objective = "a|b";
  EXPECT_EQ(steeringVersion(o), "esm-1|2025-10-09T08:53:20.5Z|active|worker|a|b");
  EXPECT_EQ(steeringVersion(std::nullopt), "");
}

}  // namespace
}  // namespace quarn::esm
