#include "directives/outbox.h"

#include <gtest/gtest.h>

namespace {

TEST(OutboxNames, AFileNameGivesBackItsEntryAndNothingElseIsAnEntry) {
  OutboxEntry entry{42, "12345678.tsk", "00c0ffee"};
  std::string fileName = outboxFileName(entry);
  EXPECT_EQ(fileName, "00000042-12345678-00c0ffee.tsk");
  std::optional<OutboxEntry> back = parseOutboxFileName(fileName);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sequence, 42u);
  EXPECT_EQ(back->name, "12345678.tsk");
  EXPECT_EQ(back->token, "00c0ffee");
  for (const char* other : {".vk4820.lock", "00000042-12345678-00c0ffee.tsk.part",
                            "00000042-12345678-00c0ffee.tsk.check", "12345678.tsk",
                            "00000042-12345678-00C0FFEE.tsk", "0000004x-12345678-00c0ffee.tsk",
                            "00000042_12345678-00c0ffee.tsk", "00000042-1234567-000c0ffee.tsk"}) {
    EXPECT_FALSE(parseOutboxFileName(other).has_value()) << other;
  }
}

TEST(OutboxNames, EntriesComeInTheOrderTheyWereMadeNotByTheirNames) {
  // The second package took a smaller name than the first: the order stands.
  std::vector<OutboxEntry> entries =
      outboxEntries({"00000010-99999999-0000000a.tsk", "00000002-50000000-0000000b.tsk",
                     "garbage.tsk", "00000009-10000000-0000000c.tsk"});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].token, "0000000b");
  EXPECT_EQ(entries[1].token, "0000000c");
  EXPECT_EQ(entries[2].token, "0000000a");
  EXPECT_EQ(nextSequence(entries), 11u);
  EXPECT_EQ(nextSequence({}), 1u);
}

TEST(RemoteNames, TemporariesAreReadForTheNameTheyHeadFor) {
  struct Case {
    const char* name;
    bool temporary;
    const char* digits;
    const char* token;
  };
  for (const Case& c : std::vector<Case>{{"12345678.tmp", true, "12345678", ""},
                                         {"12345678.0badf00d.tmp", true, "12345678", "0badf00d"},
                                         {"12345678.tsk", false, "", ""},
                                         {"1234567.tmp", false, "", ""},
                                         {"12345678..tmp", false, "", ""},
                                         {"abcdefgh.0badf00d.tmp", false, "", ""}}) {
    std::optional<RemoteClaim> claim = parseRemoteTemporary(c.name);
    ASSERT_EQ(claim.has_value(), c.temporary) << c.name;
    if (!claim) continue;
    EXPECT_EQ(claim->digits, c.digits) << c.name;
    EXPECT_EQ(claim->token, c.token) << c.name;
  }
  OutboxEntry entry{1, "12345678.tsk", "0badf00d"};
  EXPECT_EQ(travellingName(entry), "12345678.0badf00d.tmp");
}

TEST(RemoteNames, ANameIsFreeWhenNoFileAndNoOtherPackageClaimsIt) {
  const std::string name = "12345678.tsk";
  const std::string mine = "50000000";
  struct Case {
    std::set<std::string> remote;
    bool free;
  };
  for (const Case& c : std::vector<Case>{
           {{}, true},
           {{"12345678.tsk"}, false},                          // a package waits there
           {{"12345678.tmp"}, false},                          // one of the old style comes
           {{"12345678.10000000.tmp"}, false},                 // another module heads for it
           {{"12345678.90000000.tmp"}, false},                 // whatever its token
           {{"12345678.50000000.tmp"}, true},                  // our own
           {{"12345679.10000000.tmp", "12345677.tsk"}, true},  // other names
       }) {
    std::string shown;
    for (const std::string& n : c.remote) shown += n + " ";
    EXPECT_EQ(nameFreeOnExchange(c.remote, name, mine), c.free) << shown;
  }
}

TEST(RemoteNames, LeftoversAreOnlyTheTemporariesOfWaitingPackages) {
  std::vector<OutboxEntry> entries{{1, "11111111.tsk", "0000000a"},
                                   {2, "22222222.tsk", "0000000b"}};
  std::set<std::string> remote{"11111111.0000000a.tmp", "33333333.0000000b.tmp",
                               "11111111.0000000c.tmp", "11111111.tmp", "0000000a.tsk"};
  EXPECT_EQ(ourLeftovers(remote, entries),
            (std::vector<std::string>{"11111111.0000000a.tmp", "33333333.0000000b.tmp"}));
}

TEST(Tokens, AreEightLowerCaseHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string token = newToken();
    EXPECT_EQ(token.size(), 8u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_GT(seen.size(), 15u);
}

}  // namespace
