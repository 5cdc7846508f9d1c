/*
 * Checks the outbox's naming and ordering rules on literal names and hand-made entries, with no
 * folder or exchange behind them. The tests cover three stages: outbox file names and places, the
 * choice and order of packages including a takeover, and the reading of temporaries on the
 * exchange. Several build their input with outboxFileName and read it back through outboxEntries
 * or parseOutboxFileName, so a change of the format must be made in both directions at once. The
 * literal names pin the format itself, which files already waiting on disk depend on.
 */
#include "directives/outbox.h"

#include <gtest/gtest.h>

namespace {

TEST(OutboxNames, AFileNameGivesBackItsEntryAndNothingElseIsAnEntry) {
  OutboxEntry entry{42, "12345678.tsk", "00c0ffee", ""};
  std::string fileName = outboxFileName(entry);
  EXPECT_EQ(fileName, "00000042-12345678-00c0ffee.tsk");
  std::optional<OutboxEntry> back = parseOutboxFileName(fileName);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sequence, 42u);
  EXPECT_EQ(back->name, "12345678.tsk");
  EXPECT_EQ(back->token, "00c0ffee");
  // Each name breaks the format in its own way. The last has the right total of 30 characters, but
  // its seven-digit name puts a dash at index 16, where a digit must stand, so a length check
  // alone would let it through.
  for (const char* other : {".vk4820.lock", "00000042-12345678-00c0ffee.tsk.part",
                            "00000042-12345678-00c0ffee.tsk.check", "12345678.tsk",
                            "00000042-12345678-00C0FFEE.tsk", "0000004x-12345678-00c0ffee.tsk",
                            "00000042_12345678-00c0ffee.tsk", "00000042-1234567-000c0ffee.tsk"}) {
    EXPECT_FALSE(parseOutboxFileName(other).has_value()) << other;
  }
}

TEST(OutboxNames, AFileNameCarriesTheExchangeItsPackageWasMadeFor) {
  const std::string exchange = "0123456789abcdef";
  OutboxEntry entry{42, "12345678.tsk", "00c0ffee", exchange};
  std::string fileName = outboxFileName(entry);
  EXPECT_EQ(fileName, "00000042-12345678-00c0ffee-0123456789abcdef.tsk");
  std::optional<OutboxEntry> back = parseOutboxFileName(fileName);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->exchange, exchange);
  EXPECT_EQ(back->token, "00c0ffee");
  EXPECT_EQ(back->name, "12345678.tsk");
  // The earlier versions' name stands for a package of no exchange.
  back = parseOutboxFileName("00000042-12345678-00c0ffee.tsk");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->exchange, "");
  // The exchange part must be exactly 16 lower-case hex digits: 15 or 17 of them change the total
  // from 47 to 46 or 48, while the upper-case letters, the underscore and the final "g" keep the
  // length and fail the character checks.
  for (const char* other :
       {"00000042-12345678-00c0ffee-0123456789ABCDEF.tsk", "00000042-12345678-00c0ffee-0123456789abcde.tsk",
        "00000042-12345678-00c0ffee-0123456789abcdef0.tsk", "00000042-12345678-00c0ffee_0123456789abcdef.tsk",
        "00000042-12345678-00c0ffee-0123456789abcdef.tsk.part", "00000042-12345678-00c0ffee-0123456789abcdeg.tsk"}) {
    EXPECT_FALSE(parseOutboxFileName(other).has_value()) << other;
  }
}

TEST(OutboxPlaces, TheOutboxStandsBesideTheProgramAndIsNamedAfterIt) {
  struct Case {
    const char* executable;
    const char* folder;
    const char* oldFolder;
  };
  // The extension goes whatever its case while the program's own case stays, and a dot in a
  // directory name, as in "vk.d", is not taken for the start of an extension.
  for (const Case& c : std::vector<Case>{
           {"/opt/vk/vk4820", "/opt/vk/vk4820.outbox", "/work/vk4820.outbox"},
           {"/opt/vk/vk4821.exe", "/opt/vk/vk4821.outbox", "/work/vk4821.outbox"},
           {"/opt/vk/VK4822.EXE", "/opt/vk/VK4822.outbox", "/work/VK4822.outbox"},
           {"/opt/vk.d/vk4823", "/opt/vk.d/vk4823.outbox", "/work/vk4823.outbox"},
           // Without its own path the program keeps it in the working folder.
           {"", "/work/vk4820.outbox", "/work/vk4820.outbox"},
       }) {
    OutboxPlace place = outboxPlace(c.executable, "/work", "0123456789abcdef");
    EXPECT_EQ(place.folder, c.folder) << c.executable;
    EXPECT_EQ(place.oldFolder, c.oldFolder) << c.executable;
    EXPECT_EQ(place.exchange, "0123456789abcdef");
  }
}

TEST(OutboxExchanges, ARunSendsOnlyThePackagesOfItsExchangeAndKeepsTheirOrder) {
  const std::string a = "aaaaaaaaaaaaaaaa";
  const std::string b = "bbbbbbbbbbbbbbbb";
  // The names are given out of order on purpose: outboxEntries sorts them to 1, 2, 3, 4, and
  // entriesFor must keep that order in both of its lists.
  std::vector<OutboxEntry> entries = outboxEntries({
      outboxFileName({3, "33333333.tsk", "00000003", a}),
      outboxFileName({1, "11111111.tsk", "00000001", b}),
      outboxFileName({2, "22222222.tsk", "00000002", a}),
      outboxFileName({4, "44444444.tsk", "00000004", ""}),
  });
  std::vector<OutboxEntry> others;
  // No former exchange is passed, so the package without an exchange has to land in others and not
  // be adopted by this run.
  std::vector<OutboxEntry> own = entriesFor(entries, a, others);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].token, "00000002");
  EXPECT_EQ(own[1].token, "00000003");
  ASSERT_EQ(others.size(), 2u);  // another exchange's, and one of no exchange
  EXPECT_EQ(others[0].exchange, b);
  EXPECT_EQ(others[1].exchange, "");
  // A new package still comes after all of them.
  EXPECT_EQ(nextSequence(entries), 5u);
}

TEST(OutboxTakeover, OldPackagesFollowTheOutboxInTheirOrderAndAreCopiedOnce) {
  const std::string mine = "aaaaaaaaaaaaaaaa";
  std::vector<OutboxEntry> old{{1, "11111111.tsk", "0000000a", ""},
                               {2, "22222222.tsk", "0000000b", ""},
                               {7, "33333333.tsk", "0000000c", ""}};
  // A stopped takeover copied the first already (under a sequence of its
  // own); another exchange's package waits with the same name, another token.
  std::vector<OutboxEntry> present{{5, "11111111.tsk", "0000000a", mine},
                                   {9, "22222222.tsk", "0000000f", "bbbbbbbbbbbbbbbb"}};
  // Numbering starts at 10, one past the highest sequence present, whichever exchange that package
  // belongs to.
  std::vector<TakeoverStep> steps = planTakeover(old, present, mine);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_TRUE(steps[0].done);
  // A finished step must point at the copy that exists, with sequence 5, and not at a newly
  // numbered name.
  EXPECT_EQ(outboxFileName(steps[0].to), outboxFileName(present[0]));
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(steps[i].done) << i;
    EXPECT_EQ(steps[i].from.sequence, old[i].sequence);
    EXPECT_EQ(steps[i].to.name, old[i].name);
    EXPECT_EQ(steps[i].to.token, old[i].token);
    EXPECT_EQ(steps[i].to.exchange, mine);
  }
  // The finished step uses up no number, so the second old package gets 10; the old gap between 2
  // and 7 closes to 10 and 11.
  EXPECT_EQ(steps[1].to.sequence, 10u);
  EXPECT_EQ(steps[2].to.sequence, 11u);
  // Into an empty outbox they keep their order from the first sequence on.
  steps = planTakeover(old, {}, mine);
  ASSERT_EQ(steps.size(), 3u);
  // Numbering starts at 1 here, so the package that had sequence 7 becomes 3.
  EXPECT_EQ(steps[2].to.sequence, 3u);
  EXPECT_FALSE(steps[0].done);
}

TEST(OutboxNames, EntriesComeInTheOrderTheyWereMadeNotByTheirNames) {
  // The second package took a smaller name than the first: the order stands.
  std::vector<OutboxEntry> entries =
      outboxEntries({"00000010-99999999-0000000a.tsk", "00000002-50000000-0000000b.tsk",
                     "garbage.tsk", "00000009-10000000-0000000c.tsk"});
  // The name that does not parse is dropped without disturbing the others.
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
  // The rejected names cover a final name, seven digits, an empty token between two dots, and
  // letters in place of digits.
  for (const Case& c : std::vector<Case>{{"12345678.tmp", true, "12345678", ""},
                                         {"12345678.0badf00d.tmp", true, "12345678", "0badf00d"},
                                         {"12345678.tsk", false, "", ""},
                                         {"1234567.tmp", false, "", ""},
                                         {"12345678..tmp", false, "", ""},
                                         {"abcdefgh.0badf00d.tmp", false, "", ""}}) {
    std::optional<RemoteClaim> claim = parseRemoteTemporary(c.name);
    // A fatal check, because the lines below rely on claim being present exactly when the case
    // says so.
    ASSERT_EQ(claim.has_value(), c.temporary) << c.name;
    if (!claim) continue;
    EXPECT_EQ(claim->digits, c.digits) << c.name;
    EXPECT_EQ(claim->token, c.token) << c.name;
  }
  OutboxEntry entry{1, "12345678.tsk", "0badf00d", ""};
  // The written form is the same one the table above reads back, so a run can recognise its own
  // temporaries.
  EXPECT_EQ(travellingName(entry), "12345678.0badf00d.tmp");
}

TEST(RemoteNames, ANameIsFreeWhenNoFileAndNoOtherPackageClaimsIt) {
  const std::string name = "12345678.tsk";
  // This token lies between the two foreign ones below, 10000000 and 90000000, which shows that no
  // ordering of tokens decides who gets the name.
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
    // The joined names go into the failure message, since the cases carry no label of their own.
    std::string shown;
    for (const std::string& n : c.remote) shown += n + " ";
    EXPECT_EQ(nameFreeOnExchange(c.remote, name, mine), c.free) << shown;
  }
}

TEST(RemoteNames, LeftoversAreOnlyTheTemporariesOfWaitingPackages) {
  std::vector<OutboxEntry> entries{{1, "11111111.tsk", "0000000a", ""},
                                   {2, "22222222.tsk", "0000000b", ""}};
  // The token alone decides: "33333333.0000000b.tmp" counts as ours although that entry is named
  // 22222222. An unknown token, a temporary without one and a final name are all passed over.
  std::set<std::string> remote{"11111111.0000000a.tmp", "33333333.0000000b.tmp",
                               "11111111.0000000c.tmp", "11111111.tmp", "0000000a.tsk"};
  // Results follow the sorted order of the remote set, not the order of the entries.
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
  // The tokens are random, so a few repeats among the 20 are tolerated; a constant source would
  // leave just one in the set.
  EXPECT_GT(seen.size(), 15u);
}

}  // namespace
