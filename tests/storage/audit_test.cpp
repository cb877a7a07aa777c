/*
 * Checks the hash chain of the audit log in memory, with no storage involved. A helper builds
 * events that each carry their predecessor's hash, and the tests then change, drop or swap events
 * and expect the index of the first one that no longer fits. The hash rule is pinned by two fixed
 * digests, so a change of the rule shows up even when writer and verifier change together. The
 * last test covers the JSON forms of an event and the range its sequence number may have.
 */
#include "storage/audit.h"

#include <gtest/gtest.h>

namespace {

using storage::AuditEvent;

// Feeds each event back in as the predecessor of the next, starting from none. The day is "0"
// followed by i + 1, so the dates are well formed up to n = 9.
std::vector<AuditEvent> chain(int n) {
  std::vector<AuditEvent> events;
  std::optional<AuditEvent> last;
  for (int i = 0; i < n; ++i) {
    last = storage::next_event(last, "2025-01-0" + std::to_string(i + 1) + "T00:00:00.000Z", "alice", "release.created",
                               "rel-" + std::to_string(i), R"({"n":)" + std::to_string(i) + "}");
    events.push_back(*last);
  }
  return events;
}

TEST(AuditChain, HashRuleCountsBytesOfEachField) {
  const std::string details = R"({"meaning":"approved"})";
  EXPECT_EQ(storage::event_hash(12, "2025-01-01T00:00:00.000Z", "alice", "release.signed", "rel-20250101000000-abcd",
                                details, storage::kGenesisHash),
            "06af9bf640ffd0a40f751e59e7715a86d49b3ce64302bca444132d7e491ff2fb");
  // "zoë!" is four characters and five bytes.
  EXPECT_EQ(storage::event_hash(12, "2025-01-01T00:00:00.000Z", "zo\u00eb!", "release.signed",
                                "rel-20250101000000-abcd", details, storage::kGenesisHash),
            "f43cefeff0c0141f4fa70b144abd3c060f4106619a2082d9c474f0e203bcb32e");
}

TEST(AuditChain, NextEventLinksToTheLastOne) {
  const auto events = chain(2);
  EXPECT_EQ(events[0].seq, 1u);
  EXPECT_EQ(events[0].prevHash, std::string(64, '0'));
  EXPECT_EQ(events[1].seq, 2u);
  EXPECT_EQ(events[1].prevHash, events[0].hash);
  EXPECT_EQ(events[1].hash.size(), 64u);
  EXPECT_FALSE(storage::verify_chain(events).has_value());
  EXPECT_FALSE(storage::verify_chain({}).has_value());
}

TEST(AuditChain, VerificationFindsTheFirstBrokenEvent) {
  const auto good = chain(4);
  auto edited = good;
  // The stored hash is left as it was, so event 1 no longer matches its own fields.
  edited[1].user = "mallory";
  EXPECT_EQ(storage::verify_chain(edited), std::optional<std::size_t>(1));
  // With its hash recomputed event 1 is consistent again, but event 2 still holds the earlier
  // value in prevHash, so the break moves on to index 2.
  edited[1].hash = storage::event_hash(edited[1].seq, edited[1].ts, edited[1].user, edited[1].action, edited[1].target,
                                       edited[1].detailsJson, edited[1].prevHash);
  EXPECT_EQ(storage::verify_chain(edited), std::optional<std::size_t>(2));
  auto removed = good;
  // Index 1 now holds the event with seq 3, which neither follows seq 1 nor links to its hash.
  removed.erase(removed.begin() + 1);
  EXPECT_EQ(storage::verify_chain(removed), std::optional<std::size_t>(1));
  auto shorter = good;
  // The first three events of a good chain are a good chain themselves.
  shorter.pop_back();
  EXPECT_FALSE(storage::verify_chain(shorter).has_value());
  auto swapped = good;
  std::swap(swapped[1], swapped[2]);
  EXPECT_EQ(storage::verify_chain(swapped), std::optional<std::size_t>(1));
  auto zero = good;
  zero[0].seq = 0;
  EXPECT_EQ(storage::verify_chain(zero), std::optional<std::size_t>(0));
  auto spaced = good;
  // The details are hashed as text: an added space breaks the event although the JSON value is the
  // same.
  spaced[3].detailsJson = R"({ "n":3})";
  EXPECT_EQ(storage::verify_chain(spaced), std::optional<std::size_t>(3));
}

TEST(AuditChain, JsonFormsAndTheSeqRule) {
  const AuditEvent e = chain(1)[0];
  const std::string text = storage::to_compact(e);
  EXPECT_EQ(
      text.rfind(
          R"({"seq":1,"ts":"2025-01-01T00:00:00.000Z","user":"alice","action":"release.created","target":"rel-0","detailsJson":"{\"n\":0}","prevHash":")",
          0),
      0u);
  auto back = storage::read_event(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
  EXPECT_FALSE(storage::verify_chain({*back}).has_value());

  // The first "1," in the text is the value of seq, so replacing that one digit puts any number or
  // other JSON value in its place.
  const auto with_seq = [&](const std::string& seq) {
    std::string t = text;
    t.replace(t.find("1,"), 1, seq);
    return storage::read_event(t);
  };
  EXPECT_EQ(with_seq("3.0").value().seq, 3u);
  EXPECT_EQ(with_seq("0").value().seq, 0u);
  EXPECT_EQ(with_seq("9007199254740991").value().seq, 9007199254740991u);
  EXPECT_EQ(with_seq("1.5").error().to_string(), "seq 1.5 is not an integer from 0 to 2^53 - 1");
  EXPECT_EQ(with_seq("-1").error().to_string(), "seq -1 is not an integer from 0 to 2^53 - 1");
  EXPECT_FALSE(with_seq("9007199254740992").ok());
  EXPECT_FALSE(with_seq("\"3\"").ok());
  EXPECT_FALSE(with_seq("null").ok());
  EXPECT_FALSE(storage::seq_of(common::Json(1e300)).has_value());
  EXPECT_EQ(storage::seq_of(common::Json(7)), std::optional<std::uint64_t>(7));

  EXPECT_FALSE(storage::read_event(
                   R"({"seq":1,"ts":"t","user":"u","action":"a","target":"x","detailsJson":"{}","prevHash":"p"})")
                   .ok());
  EXPECT_FALSE(
      storage::read_event(
          R"({"seq":1,"seq":1,"ts":"t","user":"u","action":"a","target":"x","detailsJson":"{}","prevHash":"p","hash":"h"})")
          .ok());
  EXPECT_FALSE(
      storage::read_event(
          R"({"seq":1,"ts":null,"user":"u","action":"a","target":"x","detailsJson":"{}","prevHash":"p","hash":"h"})")
          .ok());
  // An event may also be an array of its eight values in field order; with seven of them it is
  // refused.
  auto positional = storage::read_event(R"([2,"t","u","a","x","{}","p","h"])");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->seq, 2u);
  EXPECT_EQ(positional->hash, "h");
  EXPECT_FALSE(storage::read_event(R"([2,"t","u","a","x","{}","p"])").ok());
  std::string member;
  storage::append_events_member(member, "audit", {e, e});
  EXPECT_EQ(member, "\"audit\":[" + text + "," + text + "]");
}

}  // namespace
