/*
 * Tests the lease bus on three levels: plain functions with given values, the datagram handler
 * called directly with made-up sources, and real UDP sockets on the bus port. The handler tests
 * build a temporary database with its key, sign a peer's notification and compare the handler's
 * answer with what a subscriber collected. Subscribers, sender socket and log are shared by the
 * whole process, so tests unsubscribe when done and reset the sender where its earlier state would
 * matter. The listener has its own thread, so its start and end are awaited, not assumed.
 */
#include "internal/session/lease/bus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/stat.h>

#include <mutex>

#include "internal/dao/sessions_db.hpp"
#include "internal/session/lease/bus_key.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/ownership_cache.hpp"
#include "internal/session/lease/test_helpers.hpp"
#include "internal/session/lease/timings.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/paths.hpp"
#include "testsupport/scoped_env.hpp"

namespace quarn::session::lease {
namespace {

using testenv::WaitFor;
using ::testing::HasSubstr;

// Collects what subscribers receive.
struct Inbox {
  // Callbacks can run on the listener thread while the test thread counts, so both methods take
  // the lock.
  std::mutex mu;
  std::vector<RuntimeLeaseNotification> got;
  void Add(const RuntimeLeaseNotification& n) {
    std::lock_guard lock(mu);
    got.push_back(n);
  }
  // Counting by message id keeps other notifications in the inbox from disturbing an expectation.
  std::size_t Count(std::string_view message_id) {
    std::lock_guard lock(mu);
    return std::count_if(got.begin(), got.end(),
                         [&](const auto& n) { return n.MessageID == message_id; });
  }
};

// An IPv4 address of this machine outside 127.0.0.0/8, or "".
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* it = list; it != nullptr && out.empty(); it = it->ifa_next) {
    // An interface entry may come without an address, so the null check must precede the look at
    // the family.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if ((ntohl(sa->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    out = text;
  }
  ::freeifaddrs(list);
  return out;
}

// A notification as another process of the same database would send it.
RuntimeLeaseNotification Peer(const std::string& db, std::string type, std::string message_id) {
  RuntimeLeaseNotification n;
  // The version that the validator accepts; a peer with another one would be answered "invalid".
  n.Version = 3;
  n.MessageID = std::move(message_id);
  n.Type = std::move(type);
  n.SessionID = "s1";
  n.DatabaseIdentity = db;
  n.Origin = "admission";
  // Must differ from this process's runtimeOwnerID(), or the handler would answer "own" and
  // deliver nothing.
  n.OriginInstanceID = "pid-1-peer";
  n.OwnerInstanceID = "pid-1-peer";
  n.OwnerPID = 1;
  n.Epoch = 1;
  return n;
}

std::string Json(const RuntimeLeaseNotification& n) {
  ordered_json j = n;
  return WriteJSON(j);
}

ReceivedDatagram Loopback(std::string data) {
  ReceivedDatagram d;
  d.data = std::move(data);
  d.source_ip = 0x7f000001;
  d.source_port = 40000;
  return d;
}

// The database a test's datagrams concern, with its key; open in this process, as the
// databases whose datagrams a process accepts are.
struct KeyedDatabase {
  // Opening the database is what makes the handler accept it as one of this process. With open set
  // to false the key file exists all the same, but datagrams about the database are answered
  // "foreign".
  explicit KeyedDatabase(bool open = true) {
    if (open) {
      EXPECT_TRUE(dao::OpenRootDB(dir.path()));
    }
  }
  // The order of these members matters: they are initialised as declared, db needs the folder of
  // dir, and key needs db. All three are ready before the constructor body opens the database.
  testenv::SessionDir dir;
  std::string db = runtimeDatabaseIdentity(dir.path());
  std::string key = *LoadOrCreateBusKey(db);
};

TEST(LeaseBus, AddressesComeFromTheEnvironment) {
  {
    testsupport::ScopedEnv port("QUARN_RUNTIME_BUS_PORT", nullptr);
    EXPECT_EQ(runtimeLeaseBusAddresses().broadcast, "127.255.255.255:49371");
    EXPECT_EQ(runtimeLeaseBusAddresses().listen, ":49371");
  }
  // The blanks must be gone from the port and from the address built with it.
  testsupport::ScopedEnv port("QUARN_RUNTIME_BUS_PORT", " 50000 ");
  EXPECT_EQ(runtimeLeaseBusAddresses().port, "50000");
  EXPECT_EQ(runtimeLeaseBusAddresses().broadcast, "127.255.255.255:50000");
}

TEST(LeaseBus, ValidationRules) {
  // Each case edits a fresh copy of this valid notification, so an unexpected result comes from
  // that one edit.
  const RuntimeLeaseNotification good = Peer("/d/sessions.db", "acquired", "m1");
  ASSERT_TRUE(validRuntimeLeaseNotification(good));
  struct Case {
    const char* name;
    std::function<void(RuntimeLeaseNotification&)> edit;
    bool valid;
  };
  // The origin limit is tried on both sides: 128 bytes pass, 129 fail. A rebuild is judged by its
  // path instead of its session id, hence the two cases with the roles swapped.
  const Case cases[] = {
      {"version 2", [](auto& n) { n.Version = 2; }, false},
      {"unknown type", [](auto& n) { n.Type = "hello"; }, false},
      {"blank session", [](auto& n) { n.SessionID = "  "; }, false},
      {"origin of 128 bytes", [](auto& n) { n.Origin = std::string(128, 'o'); }, true},
      {"origin of 129 bytes", [](auto& n) { n.Origin = std::string(129, 'o'); }, false},
      {"blank message id", [](auto& n) { n.MessageID = " "; }, false},
      {"message id of 257 bytes", [](auto& n) { n.MessageID = std::string(257, 'm'); }, false},
      {"blank origin instance", [](auto& n) { n.OriginInstanceID = ""; }, false},
      {"rebuild with a path and no session",
       [](auto& n) {
         n.Type = "database_rebuilt";
         n.SessionID = "";
         n.Path = "/d/sessions.db";
       },
       true},
      {"rebuild without a path",
       [](auto& n) {
         n.Type = "database_rebuilt";
         n.Path = " ";
       },
       false},
  };
  for (const Case& c : cases) {
    RuntimeLeaseNotification n = good;
    c.edit(n);
    EXPECT_EQ(validRuntimeLeaseNotification(n), c.valid) << c.name;
  }
}

TEST(LeaseBus, DatagramsMustComeFromLoopbackCarryAValidTagAndBeNew) {
  KeyedDatabase kd;
  Inbox inbox;
  // This also starts the real listener. The direct handler calls below run on the test's own
  // thread but use the same subscribers and the same memory of message ids.
  ScopedSubscription unsubscribe([&](const auto& n) { inbox.Add(n); });
  const std::string json = Json(Peer(kd.db, "acquired", "m-1"));

  // The tag is valid here, so the source address alone must cause the refusal.
  ReceivedDatagram remote = Loopback(SealDatagram(kd.key, json));
  remote.source_ip = 0xc0000202;  // 192.0.2.2
  EXPECT_EQ(detail::HandleRuntimeLeaseDatagram(remote), "not loopback");
  EXPECT_EQ(detail::HandleRuntimeLeaseDatagram(Loopback(SealDatagram("wrong key", json))),
            "unverified");
  // Without a tag, the byte 65 places from the end is ordinary JSON and not a line feed, so the
  // framing check ends the matter before a key is looked up.
  EXPECT_EQ(detail::HandleRuntimeLeaseDatagram(Loopback(json)), "no tag");
  std::string tampered = SealDatagram(kd.key, json);
  // "acquired" becomes "bcquired": still sound JSON and framing. The answer "unverified" rather
  // than "invalid" shows that the tag is checked before the type.
  tampered[tampered.find("acquired")] = 'b';
  EXPECT_EQ(detail::HandleRuntimeLeaseDatagram(Loopback(tampered)), "unverified");
  EXPECT_EQ(inbox.Count("m-1"), 0u);

  // The refused datagrams carried the same id, yet this one is new: an id is remembered only after
  // the source, tag and content checks have passed. The second sending then falls within the ten
  // seconds and is a repeat.
  EXPECT_EQ(detail::HandleRuntimeLeaseDatagram(Loopback(SealDatagram(kd.key, json))), "");
  EXPECT_EQ(detail::HandleRuntimeLeaseDatagram(Loopback(SealDatagram(kd.key, json))), "repeat");
  EXPECT_EQ(inbox.Count("m-1"), 1u);
  EXPECT_TRUE(LookupRuntimeOwnership(kd.db, "s1").found) << "the cache saw it first";

  RuntimeLeaseNotification own = Peer(kd.db, "acquired", "m-2");
  // A process hears its own broadcasts. Such a datagram is properly signed and valid, and is
  // stopped by the instance id before it reaches the subscribers.
  own.OriginInstanceID = runtimeOwnerID();
  EXPECT_EQ(detail::HandleRuntimeLeaseDatagram(Loopback(SealDatagram(kd.key, Json(own)))), "own");
  unsubscribe();
}

TEST(LeaseBus, AnotherInstallationsDatagramsNeverReachTheSubscribersOrTheLog) {
  KeyedDatabase ours;
  // Another installation of the same user: its key file is readable here, yet its datagrams
  // concern a database this process never opened.
  KeyedDatabase theirs(/*open=*/false);
  Inbox inbox;
  std::mutex mu;
  std::vector<std::string> lines;
  auto unlog = SubscribeRuntimeLeaseLogs([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  ScopedSubscription unsubscribe([&](const auto& n) { inbox.Add(n); });

  RuntimeLeaseNotification foreign = Peer(theirs.db, "acquired", "their-message");
  foreign.SessionID = "their-session";
  foreign.OriginInstanceID = "pid-77-theirs";
  RuntimeLeaseNotification rebuilt = foreign;
  // A rebuild is looked up by its path, other types by their database identity, so the loop tries
  // both ways of naming a database that is not open here.
  rebuilt.Type = "database_rebuilt";
  rebuilt.Path = theirs.db;
  rebuilt.MessageID = "their-rebuild";
  for (const RuntimeLeaseNotification& n : {foreign, rebuilt}) {
    EXPECT_EQ(detail::HandleRuntimeLeaseDatagram(Loopback(SealDatagram(theirs.key, Json(n)))),
              "foreign")
        << n.Type;
  }
  // This database is open, so the handler gets as far as the key. The tag was made with the other
  // key and fails.
  EXPECT_EQ(detail::HandleRuntimeLeaseDatagram(
                Loopback(SealDatagram(theirs.key, Json(Peer(ours.db, "acquired", "mixed"))))),
            "unverified")
      << "our database under their key";
  // A sound datagram after the refused ones shows that the subscriber was listening all along, so
  // the zero count below means something.
  EXPECT_EQ(detail::HandleRuntimeLeaseDatagram(
                Loopback(SealDatagram(ours.key, Json(Peer(ours.db, "acquired", "ours"))))),
            "");
  EXPECT_EQ(inbox.Count("their-message") + inbox.Count("their-rebuild") + inbox.Count("mixed"),
            0u);
  EXPECT_EQ(inbox.Count("ours"), 1u);
  EXPECT_FALSE(LookupRuntimeOwnership(theirs.db, "their-session").found);
  unsubscribe();
  unlog();
  std::lock_guard lock(mu);
  for (const std::string& line : lines) {
    // The session, message and instance ids given to the foreign datagrams contain "their", so one
    // search covers them.
    EXPECT_THAT(line, ::testing::Not(HasSubstr("their"))) << "nothing of a peer is logged";
  }
  // Two foreign datagrams and one with a bad tag make three drops, yet a report needs a minute
  // since the last one. There may be no line at all when an earlier test in the same process has
  // just caused a report.
  EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[udp] dropped "); }),
            1)
      << "drops are only counted, at most once a minute";
}

TEST(LeaseBus, RealSocketsDeliverSignedDatagramsAndDropForgedOnes) {
  KeyedDatabase kd;
  Inbox inbox;
  ScopedSubscription unsubscribe([&](const auto& n) { inbox.Add(n); });
  // The port is bound on the listener thread. A datagram sent before that would be lost, since UDP
  // keeps nothing for a port without a socket.
  ASSERT_TRUE(WaitFor([] { return detail::RuntimeLeaseBusListening(); }));
  auto sender = UdpSender::Dial("127.255.255.255", runtimeLeaseBusAddresses().port);
  ASSERT_TRUE(sender) << sender.error().message();

  // Sent first and from the same socket, so once the signed datagram has come through, the forged
  // one has had its turn and its absence is no mere delay. Its key has the right length of 32
  // bytes and only the wrong value.
  const std::string forged = Json(Peer(kd.db, "released", "forged"));
  ASSERT_TRUE(
      (*sender)->Send(SealDatagram(std::string(32, 'k'), forged), std::chrono::milliseconds(200)));
  const std::string signed_json = Json(Peer(kd.db, "acquired", "signed"));
  ASSERT_TRUE((*sender)->Send(SealDatagram(kd.key, signed_json), std::chrono::milliseconds(200)));
  ASSERT_TRUE(WaitFor([&] { return inbox.Count("signed") == 1; }));
  EXPECT_EQ(inbox.Count("forged"), 0u);

  // From a non-loopback address of this machine, where it has one: sent to that address, the
  // datagram arrives with it as the source and is dropped.
  if (const std::string ip = NonLoopbackAddress(); !ip.empty()) {
    auto remote = UdpSender::Dial(ip, runtimeLeaseBusAddresses().port);
    ASSERT_TRUE(remote) << remote.error().message();
    ASSERT_TRUE((*remote)->Send(SealDatagram(kd.key, Json(Peer(kd.db, "acquired", "remote"))),
                                std::chrono::milliseconds(200)));
    // Plays the part of the signed datagram above: its arrival marks the point by which the one
    // from the other address should have been handled.
    ASSERT_TRUE((*sender)->Send(SealDatagram(kd.key, Json(Peer(kd.db, "acquired", "after"))),
                                std::chrono::milliseconds(200)));
    ASSERT_TRUE(WaitFor([&] { return inbox.Count("after") == 1; }));
    EXPECT_EQ(inbox.Count("remote"), 0u);
  }
  unsubscribe();
  EXPECT_TRUE(WaitFor([] { return !detail::RuntimeLeaseBusListening(); }))
      << "the last unsubscribe ends the listener";
  // A new subscriber must get a listener again, whether the old thread has already finished or is
  // still winding up and restarts itself on seeing that a subscriber exists.
  ScopedSubscription again([](const auto&) {});
  EXPECT_TRUE(WaitFor([] { return detail::RuntimeLeaseBusListening(); }));
  again();
}

TEST(LeaseBus, ListeningProcessReannouncesItsHeldLeases) {
  KeyedDatabase kd;
  auto db = dao::OpenRootDB(kd.dir.path());
  ASSERT_TRUE(
      db->Exec("INSERT INTO sessions (id, cwd, timestamp, version) VALUES ('s1', '/w', "
               "'2025-01-01T00:00:00Z', 3)"));
  // The snapshot thread reads this once when it starts, so it must be set before the subscription.
  // Rounds then come at about 0, 100 and 200 ms, where the default would take 20 s for three.
  testsupport::ScopedEnv interval("QUARN_RUNTIME_SNAPSHOT_INTERVAL", "100ms");
  // A second socket on the bus port. It sees this process's own broadcasts, which the handler
  // would discard as "own" before a subscriber could see them.
  auto raw = UdpListener::Bind(runtimeLeaseBusAddresses().port);
  ASSERT_TRUE(raw) << raw.error().message();
  // Receive blocks; should the snapshots never come, this ends the wait.
  std::jthread watchdog([&](std::stop_token stop) {
    std::mutex mu;
    std::unique_lock lock(mu);
    // The predicate stays false, so only the time limit or a stop request ends the wait. The
    // jthread's destructor requests the stop, so a passing test does not last the full 20 s.
    std::condition_variable_any().wait_for(lock, stop, std::chrono::seconds(20),
                                           [] { return false; });
    (*raw)->Close();
  });
  // Taken before the subscription, so that the first snapshot round can already announce the
  // lease.
  auto guard = AcquireExecutionAdmission(kd.dir.path(), "s1");
  ASSERT_TRUE(guard) << guard.error().message();
  ScopedSubscription unsubscribe([](const auto&) {});

  std::vector<RuntimeLeaseNotification> snapshots;
  // Whatever arrives must be framed and signed with this database's key, but only snapshots of s1
  // count towards the three.
  while (snapshots.size() < 3) {
    auto d = (*raw)->Receive(4096);
    ASSERT_TRUE(d) << "no snapshots";
    auto opened = SplitDatagram(d->data);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(VerifyDatagramTag(kd.key, opened->json, opened->tag_hex));
    RuntimeLeaseNotification n;
    ASSERT_TRUE(ReadJSONValue(*ParseJSON(opened->json), n));
    if (n.Type == "ownership_snapshot" && n.SessionID == "s1") snapshots.push_back(n);
  }
  for (const RuntimeLeaseNotification& n : snapshots) {
    EXPECT_EQ(n.DatabaseIdentity, kd.db);
    EXPECT_EQ(n.Origin, "admission");
    EXPECT_EQ(n.OwnerInstanceID, runtimeOwnerID());
    EXPECT_EQ(n.OwnerPID, ::getpid());
    EXPECT_EQ(n.Epoch, 1);
    EXPECT_GT(n.ExpiresAt, 0);
    // The lease's purpose is "admission", for which the status hint is empty.
    EXPECT_EQ(n.RunStatus, "");
  }
  // Each announcement needs an id of its own. With the same id, receivers would drop those that
  // follow within ten seconds as repeats.
  EXPECT_NE(snapshots[0].MessageID, snapshots[1].MessageID);
  (*guard)->Release();
  unsubscribe();
  EXPECT_TRUE(WaitFor([] { return !detail::RuntimeLeaseBusListening(); }));
}

TEST(LeaseBus, PublishingFillsTheEnvelopeAndSignsIt) {
  KeyedDatabase kd;
  // Bound before the first publish; the datagrams then wait in the socket until receive() fetches
  // them one by one.
  auto listener = UdpListener::Bind(runtimeLeaseBusAddresses().port);
  ASSERT_TRUE(listener) << listener.error().message();
  auto receive = [&]() -> RuntimeLeaseNotification {
    auto d = (*listener)->Receive(4096);
    EXPECT_TRUE(d);
    auto opened = SplitDatagram(d->data);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(VerifyDatagramTag(kd.key, opened->json, opened->tag_hex));
    RuntimeLeaseNotification n;
    EXPECT_TRUE(ReadJSONValue(*ParseJSON(opened->json), n));
    return n;
  };

  RuntimeLeaseNotification skipped;
  skipped.Type = "acquired";
  // If it were sent, the first receive() would get it in place of the next one, and the tag check
  // would fail, because without an identity the default folder's key signs it.
  publishRuntimeLeaseNotification(skipped);  // no session id: nothing is sent

  RuntimeLeaseNotification n;
  n.Type = "acquired";
  n.SessionID = "s1";
  n.DatabaseIdentity = kd.db;
  // An origin of blanks counts as missing and is replaced by "runtime".
  n.Origin = "   ";
  publishRuntimeLeaseNotification(n);
  RuntimeLeaseNotification got = receive();
  EXPECT_EQ(got.Version, 3);
  EXPECT_EQ(got.Origin, "runtime");
  EXPECT_EQ(got.OriginInstanceID, runtimeOwnerID());
  EXPECT_GT(got.Seq, 0u);
  EXPECT_THAT(got.MessageID, ::testing::StartsWith(runtimeOwnerID() + "-"));

  // Publishing worked on a copy, so n still has no sequence number or message id of its own.
  // Values set by the caller must now come through unchanged.
  n.Seq = 77;
  n.MessageID = "kept";
  publishRuntimeLeaseNotification(n);
  got = receive();
  EXPECT_EQ(got.Seq, 77u);
  EXPECT_EQ(got.MessageID, "kept");

  RuntimeLeaseNotification rebuilt;
  rebuilt.Type = "database_rebuilt";
  // The path takes the place of the session id and also selects the signing key, which is why
  // receive() can verify this one with kd.key too.
  rebuilt.Path = kd.db;
  publishRuntimeLeaseNotification(rebuilt);
  got = receive();
  EXPECT_EQ(got.Type, "database_rebuilt");
  EXPECT_EQ(got.Path, kd.db);
  EXPECT_EQ(got.SessionID, "");
}

TEST(LeaseBus, StateChangeWithoutAFolderCarriesNoDatabaseIdentity) {
  // Such a datagram is signed with the default folder's key.
  ASSERT_TRUE(EnsureDir(Dir(runtimeDatabaseIdentity("")), 0700));
  // The folder has to exist by now, since creating the key file does not make it.
  const std::string key = *LoadOrCreateBusKey(runtimeDatabaseIdentity(""));
  auto listener = UdpListener::Bind(runtimeLeaseBusAddresses().port);
  ASSERT_TRUE(listener);
  // The folder of one blank is treated like an empty one.
  NotifyRuntimeStateChanged(" ", "s1", "tui");
  auto d = (*listener)->Receive(4096);
  ASSERT_TRUE(d);
  auto opened = SplitDatagram(d->data);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(VerifyDatagramTag(key, opened->json, opened->tag_hex));
  EXPECT_THAT(std::string(opened->json), HasSubstr("\"type\":\"state_changed\""));
  // The field must be left out of the JSON altogether, not sent with an empty value.
  EXPECT_THAT(std::string(opened->json), ::testing::Not(HasSubstr("databaseIdentity")));
  EXPECT_THAT(std::string(opened->json), HasSubstr("\"origin\":\"tui\""));
}

TEST(LeaseBus, FailedDialBacksOffThenDialsAgain) {
  // An earlier test may have left an open socket or a running back-off, and either could change
  // the outcome of the first publish.
  detail::ResetRuntimeLeaseBusSender();
  LeaseTimings t;
  t.sender_backoff = std::chrono::milliseconds(200);
  ScopedLeaseTimingsForTest timings(t);
  KeyedDatabase kd;
  std::vector<std::string> lines;
  std::mutex mu;
  auto unsubscribe = SubscribeRuntimeLeaseLogs([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  RuntimeLeaseNotification n;
  n.Type = "released";
  n.SessionID = "s1";
  n.DatabaseIdentity = kd.db;
  {
    testsupport::ScopedEnv port("QUARN_RUNTIME_BUS_PORT", "notaport");
    // The port is not a usable one, so this dial fails and starts the back-off. The second publish
    // comes within the 200 ms and is refused without another dial.
    publishRuntimeLeaseNotification(n);
    publishRuntimeLeaseNotification(n);
  }
  // 250 ms outlast the back-off of 200 ms, and the end of the scope has taken the bad port away,
  // so the third publish dials and sends.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  publishRuntimeLeaseNotification(n);
  unsubscribe();
  // Publishing logs on the calling thread, so the lines stand in the order of the three calls as
  // soon as these return.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("[udp] send failed type=released session=\"s1\""));
  EXPECT_THAT(lines[0], HasSubstr("unknown port"));
  EXPECT_THAT(lines[1], HasSubstr("runtime lease bus sender is backing off until "));
  EXPECT_THAT(lines[2], HasSubstr("[udp] sent type=released session=\"s1\""));
}

TEST(LeaseBus, SnapshotIntervalFromTheEnvironment) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  };
  // Blanks are trimmed, so " 1m30s " gives 90 s. Zero, a negative value, text that is no duration
  // and an empty value fall back to 10 s.
  const Case cases[] = {{"2s", std::chrono::seconds(2)},    {" 1m30s ", std::chrono::seconds(90)},
                        {"0", std::chrono::seconds(10)},    {"-1s", std::chrono::seconds(10)},
                        {"soon", std::chrono::seconds(10)}, {"", std::chrono::seconds(10)}};
  for (const Case& c : cases) {
    testsupport::ScopedEnv env("QUARN_RUNTIME_SNAPSHOT_INTERVAL", c.value);
    EXPECT_EQ(runtimeOwnershipSnapshotIntervalValue(), c.want) << c.value;
  }
}

TEST(BusKey, CreatedOnceWithMode0600AndRefusedWhenOthersCanRead) {
  testsupport::TempDir dir;
  const std::string db = (dir.path() / "sessions.db").string();
  EXPECT_FALSE(LoadBusKey(db)) << "readers never create a key";
  auto first = LoadOrCreateBusKey(db);
  ASSERT_TRUE(first) << first.error().message();
  // The file holds 64 hex digits, but callers get the 32 bytes decoded from them.
  EXPECT_EQ(first->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(busKeyPath(db).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The sender's loader has put the key into the cache, so this read gives the same bytes without
  // opening the file again.
  EXPECT_EQ(*LoadBusKey(db), *first);

  const std::string other = (dir.path() / "other.db").string();
  // 64 times "a" is well-formed key text, so the mode set next is the reason for the refusal. The
  // explicit chmod makes that mode independent of the umask.
  dir.Write("other.db.bus-key", std::string(64, 'a'));
  ::chmod(busKeyPath(other).c_str(), 0644);
  EXPECT_FALSE(LoadBusKey(other));
  // The loader creates only what is missing, so this file is reported and not replaced by a fresh
  // key.
  auto refused = LoadOrCreateBusKey(other);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("readable by others"));
  // Refused for being relative, before a cache or file lookup.
  EXPECT_FALSE(LoadBusKey("relative/sessions.db"));
}

}  // namespace
}  // namespace quarn::session::lease
