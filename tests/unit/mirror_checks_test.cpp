// The mirror's checks: a stored page against the page the log shows again,
// and new pages against the paging so far.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "mirror/checks.h"
#include "tests/support/log_page.h"

namespace tve::mirror {
namespace {

// An entry chained to the one before by its hashes ("h<id>"), fields overridable.
std::string entry(int id, std::string extra = "", std::string prev = "") {
  if (prev.empty()) prev = "h" + std::to_string(id - 1);
  std::string e = "{\"id\":" + std::to_string(id) + ",\"kind\":\"eat\",\"subject_ref\":\"n-" + std::to_string(id) +
                  "\",\"payload_hash\":\"p" + std::to_string(id) + "\",\"prev_entry_hash\":\"" + prev +
                  "\",\"this_entry_hash\":\"h" + std::to_string(id) +
                  "\",\"created_at\":\"2026-12-15T21:00:00Z\"";
  // A later member of the same name wins: the override.
  if (!extra.empty()) e += "," + extra;
  return e + "}";
}

std::string page(const std::vector<std::string>& entries, long lastID) {
  std::string s = "{\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "],\"last_id\":" + std::to_string(lastID) + "}";
}

struct Found {
  std::string check;
  std::int64_t entryID;
  friend bool operator==(const Found&, const Found&) = default;
};
std::ostream& operator<<(std::ostream& os, const Found& f) { return os << f.check << ":" << f.entryID; }

std::vector<Found> summary(const std::vector<Alarm>& alarms) {
  std::vector<Found> out;
  for (const Alarm& a : alarms) out.push_back({a.check, a.entryID});
  return out;
}

struct ShownCase {
  std::string name;
  std::string stored, shown;
  bool isLast;
  std::vector<Found> expected;
};

TEST(MirrorChecks, PageShownAgain) {
  const std::string p123 = page({entry(1), entry(2), entry(3)}, 3);
  const std::vector<ShownCase> cases = {
      {"unchanged", p123, p123, false, {}},
      {"unchanged, other escapes and member order", p123,
       page({entry(1), "{\"created_at\":\"2026-12-15T21:00:00Z\",\"id\":2,\"kind\":\"e\\u0061t\",\"subject_ref\":"
                       "\"n-2\",\"payload_hash\":\"p2\",\"prev_entry_hash\":\"h1\",\"this_entry_hash\":\"h2\"}",
             entry(3)},
            3),
       false, {}},
      {"payload_hash changed", p123, page({entry(1), entry(2, "\"payload_hash\":\"x\""), entry(3)}, 3), false,
       {{"changed", 2}}},
      {"signature appeared", p123, page({entry(1), entry(2), entry(3, "\"signature\":\"s\"")}, 3), false,
       {{"changed", 3}}},
      {"same instant, other offset", p123,
       page({entry(1, "\"created_at\":\"2026-12-15T22:00:00+01:00\""), entry(2), entry(3)}, 3), false,
       {{"changed", 1}}},
      {"nanoseconds added", p123, page({entry(1), entry(2, "\"created_at\":\"2026-12-15T21:00:00.5Z\""), entry(3)}, 3),
       false, {{"changed", 2}}},
      {"entry gone", p123, page({entry(1), entry(3)}, 3), false, {{"vanished", 2}}},
      {"page emptied", p123, page({}, 0), false, {{"vanished", 1}, {"vanished", 2}, {"vanished", 3}, {"last-id", 3}}},
      {"entry slipped in", page({entry(1), entry(3)}, 3), page({entry(1), entry(2), entry(3)}, 3), false,
       {{"inserted", 2}}},
      {"a complete page grew", p123, page({entry(1), entry(2), entry(3), entry(4)}, 4), false,
       {{"inserted", 4}, {"last-id", 3}}},
      {"last_id moved", p123, page({entry(1), entry(2), entry(3)}, 5), false, {{"last-id", 3}}},
      {"the last page grew: its growth is left to checkNew", p123,
       page({entry(1), entry(2), entry(3), entry(4)}, 4), true, {}},
      {"the last page grew before its end", page({entry(1), entry(3)}, 3), page({entry(1), entry(2), entry(3)}, 3),
       true, {{"inserted", 2}}},
      {"ids out of order", p123, page({entry(2), entry(1), entry(3)}, 3), false, {{"order", 1}}},
  };
  for (const ShownCase& c : cases) {
    translog::LogPage stored, shown;
    ASSERT_TRUE(translog::readLogPage(c.stored, stored)) << c.name;
    ASSERT_TRUE(translog::readLogPage(c.shown, shown)) << c.name;
    std::vector<Alarm> found;
    compareShown(stored, shown, stored.lastId, c.isLast, found);
    EXPECT_EQ(summary(found), c.expected) << c.name;
  }
}

struct NewCase {
  std::string name;
  std::string shown;
  std::size_t from;
  std::int64_t cursor, prevID;
  bool chainCheck, chainHave;
  std::string prevHash;
  std::vector<Found> expected;
  std::vector<std::int64_t> accepted = {};
};

TEST(MirrorChecks, NewEntries) {
  const std::vector<NewCase> cases = {
      {"the log's first page", page({entry(1, "\"prev_entry_hash\":\"zeros\""), entry(2)}, 2), 0, 0, 0, true, false, "",
       {}},
      {"chained to the page before", page({entry(11), entry(12)}, 12), 0, 10, 10, true, true, "h10", {}},
      {"chain broken at the page boundary", page({entry(11), entry(12)}, 12), 0, 10, 10, true, true, "other",
       {{"chain", 11}}},
      {"chain broken inside the page", page({entry(11), entry(12, "", "x")}, 12), 0, 10, 10, true, true, "h10",
       {{"chain", 12}}},
      {"-chain none", page({entry(11), entry(12, "", "x")}, 12), 0, 10, 10, false, true, "h10", {}},
      {"id at the cursor", page({entry(10), entry(11)}, 11), 0, 10, 10, true, true, "h9", {{"cursor", 10}}},
      {"ids going back", page({entry(11), entry(13), entry(12)}, 12), 0, 10, 10, false, true, "", {{"order", 12}}},
      {"repeated id", page({entry(11), entry(11)}, 11), 0, 10, 10, false, true, "", {{"order", 11}}},
      {"last_id not the last entry's", page({entry(11), entry(12)}, 15), 0, 10, 10, true, true, "h10",
       {{"last-id", 12}}},
      {"growth of the last page checked from its first new entry", page({entry(11), entry(12), entry(13, "", "x")}, 13),
       2, 10, 12, true, true, "h12", {{"chain", 13}}},
      {"an accepted break starts the chain again", page({entry(11), entry(12, "", "x"), entry(13)}, 13), 0, 10, 10,
       true, true, "other", {}, {11, 12}},
      {"an accepted break elsewhere", page({entry(11), entry(12, "", "x")}, 12), 0, 10, 10, true, true, "h10",
       {{"chain", 12}}, {11}},
      {"growth below the stored end", page({entry(11), entry(12), entry(12)}, 12), 2, 10, 12, false, true, "",
       {{"order", 12}}},
  };
  for (const NewCase& c : cases) {
    translog::LogPage shown;
    ASSERT_TRUE(translog::readLogPage(c.shown, shown)) << c.name;
    ChainState chain;
    chain.check = c.chainCheck;
    chain.have = c.chainHave;
    chain.prevHash = c.prevHash;
    chain.accepted = c.accepted;
    std::vector<Alarm> found;
    checkNew(shown, c.from, c.cursor, c.prevID, chain, found);
    EXPECT_EQ(summary(found), c.expected) << c.name;
  }
}

TEST(MirrorChecks, AlarmTexts) {
  translog::LogPage stored, shown;
  const std::string was = page({entry(17)}, 17);
  const std::string now = page({entry(17, "\"payload_hash\":\"cd\\n\"")}, 17);
  ASSERT_TRUE(translog::readLogPage(was, stored));
  ASSERT_TRUE(translog::readLogPage(now, shown));
  std::vector<Alarm> found;
  compareShown(stored, shown, 17, false, found);
  ASSERT_EQ(found.size(), 1u);
  Alarm a = found[0];
  a.id = 3;
  a.cursor = 0;
  EXPECT_EQ(alarmLine(a), "alarm 3: changed: entry 17 (page after 0): payload_hash \"p17\" became \"cd\\n\"");
  EXPECT_EQ(a.seen,
            "{\"id\":17,\"kind\":\"eat\",\"tenant_id\":\"\",\"subject_ref\":\"n-17\",\"payload_hash\":\"cd\\n\","
            "\"prev_entry_hash\":\"h16\",\"this_entry_hash\":\"h17\",\"signature\":\"\",\"public_key_id\":\"\","
            "\"created_at\":\"2026-12-15T21:00:00Z\"}");
  a.detectedAt = "2026-12-15T21:00:00Z";
  a.request = "https://u:***@log.example/api/v1/transparency/log?after=0";
  EXPECT_EQ(alarmJson(a), cat("{\"id\":3,\"check\":\"changed\",\"entry_id\":17,\"cursor\":0,\"stored\":", a.stored,
                              ",\"seen\":", a.seen,
                              ",\"detail\":\"payload_hash \\\"p17\\\" became \\\"cd\\\\n\\\"\","
                              "\"detected_at\":\"2026-12-15T21:00:00Z\","
                              "\"request\":\"https://u:***@log.example/api/v1/transparency/log?after=0\","
                              "\"cleared_at\":null,\"note\":null}"));
}

}  // namespace
}  // namespace tve::mirror
