/*
 * Checks how connection settings and a copy's identity are written into a program image, found
 * there and read back. The tests work on a copy of the built block, alone or between filler bytes
 * that play the rest of an executable. A ConfigRequest carries the values in and out, and stored
 * bytes are read either by searching the whole image or straight from the block's address. Further
 * tests fix when a /config run keeps the stored identity and when it makes a new one. The command
 * test stands apart: it checks parsing and printed refusals and touches no image.
 */
#include "cli/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/files.h"
#include "util/exchange_identity.h"

namespace {

// Copies the program's own block, so a test can write settings into the copy and the next test
// still starts from the unset one.
std::vector<unsigned char> blockBytes() {
  std::vector<unsigned char> block(kSettingsBlockSize);
  for (size_t i = 0; i < block.size(); ++i) block[i] = settingsBlock()[i];
  return block;
}

}  // namespace

TEST(SettingsBlock, BuiltUnsetAndLoadsWhatAPatchWrote) {
  std::vector<unsigned char> block = blockBytes();
  // The settings of a built block begin with 0xFF, and such a block loads as unset. The password
  // is stored reversed, so once settings are written this byte is the password's last one. A
  // password ending in 0xFF would look like an unset block, and /config refuses it with
  // passwordEndsInFF.
  EXPECT_EQ(block[kSettingsOffset], 0xFF);
  ConnectionSettings s;
  EXPECT_FALSE(loadConnectionSettings(block.data(), s));

  const unsigned char octets[4] = {10, 0, 0, 1};
  std::string bytes = settingsBytes(octets, "Operator", "PassWord");
  // These are 22 bytes: 8 of password, a NUL, 4 octets, 8 of user and a NUL.
  std::memcpy(block.data() + kSettingsOffset, bytes.data(), bytes.size());
  ASSERT_TRUE(loadConnectionSettings(block.data(), s));
  EXPECT_STREQ(s.address, "10.0.0.1");
  EXPECT_STREQ(s.user, "Operator");
  EXPECT_STREQ(s.password, "PassWord");
  // reversed password, NUL, octets 2 3 4 1, reversed user, NUL
  EXPECT_EQ(bytes, std::string("droWssaP\0\0\0\x01\x0a"
                               "rotarepO\0",
                               22));

  // A shorter second configuration leaves the old tail behind; loading ignores it.
  const unsigned char other[4] = {192, 168, 1, 250};
  // Only 8 bytes this time: p, NUL, 168, 1, 250, 192, u, NUL. Bytes 8 to 21 of the first
  // configuration stay in the block, so the user has to end at its own NUL.
  bytes = settingsBytes(other, "u", "p");
  std::memcpy(block.data() + kSettingsOffset, bytes.data(), bytes.size());
  ASSERT_TRUE(loadConnectionSettings(block.data(), s));
  EXPECT_STREQ(s.address, "192.168.1.250");
  EXPECT_STREQ(s.user, "u");
  EXPECT_STREQ(s.password, "p");
}

TEST(SettingsBlock, LongestTextsFitAndGarbageStaysBounded) {
  std::vector<unsigned char> block = blockBytes();
  const unsigned char octets[4] = {1, 2, 3, 4};
  std::string user(kMaxCredentialLength, 'u'), password(kMaxCredentialLength, 'p');
  std::string bytes = settingsBytes(octets, user, password);
  // Two texts of full length take 2 * kMaxCredentialLength + 6 bytes, for the two NULs and the
  // four octets. This is asserted before the memcpy, which would otherwise write past the end of
  // the vector.
  ASSERT_LE(kSettingsOffset + bytes.size(), kSettingsBlockSize);
  std::memcpy(block.data() + kSettingsOffset, bytes.data(), bytes.size());
  ConnectionSettings s;
  ASSERT_TRUE(loadConnectionSettings(block.data(), s));
  EXPECT_EQ(std::string(s.user), user);
  EXPECT_EQ(std::string(s.password), password);

  // No NUL anywhere after the mark: nothing is read past the block or the fields.
  std::fill(block.begin() + kSettingsOffset, block.end(), 'z');
  // The first byte is now z and not 0xFF, so the block counts as configured and the load succeeds.
  // The password is cut at the limit and still gets its NUL.
  ASSERT_TRUE(loadConnectionSettings(block.data(), s));
  EXPECT_EQ(std::strlen(s.password), kMaxCredentialLength);
}

TEST(SettingsBlock, PatchFindsTheOneMarkerOfAnImage) {
  std::vector<unsigned char> block = blockBytes();
  // The run ends right where the block starts, so a search that skips too far after a partial
  // match would step over the real marker at 1000.
  std::string noise(1000, '\xA0');  // marker's first byte, again and again
  std::string image = noise + std::string(block.begin(), block.end()) + noise;
  ConfigRequest request;
  // Octets 1 and 2 keep their default of 0, so the address is 127.0.0.7.
  request.octets[0] = 127, request.octets[3] = 7;
  request.user = "vk";
  request.password = "Secret";
  EXPECT_FALSE(holdsSettings(image, request));
  ASSERT_TRUE(patchSettings(image, request));
  // Patching overwrites bytes in place. A changed length would shift everything behind the block.
  EXPECT_EQ(image.size(), 2000 + kSettingsBlockSize);
  EXPECT_EQ(findSettingsBlock(image), 1000u);
  EXPECT_TRUE(holdsSettings(image, request));
  ConnectionSettings s;
  ASSERT_TRUE(
      loadConnectionSettings(reinterpret_cast<const unsigned char*>(image.data()) + 1000, s));
  EXPECT_STREQ(s.address, "127.0.0.7");
  EXPECT_STREQ(s.password, "Secret");
  // Only the password differs now, so a match on address and user alone would wrongly pass.
  request.password = "Other";
  EXPECT_FALSE(holdsSettings(image, request));

  // No marker, a cut block, or two markers: nothing to patch, never a guess.
  std::string none = noise;
  EXPECT_FALSE(patchSettings(none, request));
  EXPECT_EQ(none, noise);
  // Keeps all that precedes the settings and the first 10 bytes of them, so finding the marker is
  // not enough: the whole block has to be there.
  std::string cut(reinterpret_cast<const char*>(block.data()), kSettingsOffset + 10);
  EXPECT_FALSE(patchSettings(cut, request));
  // The request now says Other while both blocks hold Secret, so a write into either one would
  // show in the comparison below.
  std::string twice = image + image;
  EXPECT_FALSE(patchSettings(twice, request));
  EXPECT_EQ(twice, image + image);
}

// The command word is taken in either letter case, and tab, vertical tab and form feed separate
// words as a blank does, while user and password keep their case. Octets are decimal with at most
// three digits: 010 is 10 and not octal 8, and 0001 is refused although its value is 1.
TEST(ConfigCommand, StoresOnlyWhatItCanStoreWhole) {
  const char* usage =
      "Неверные параметры. Использование: vk4820.exe /config <ip> <user> <password>";
  const char* badAddress = "Неверно задан ip-адрес\n";
  // The longest text accepted. One more byte gives credentialTooLong, for the user as for the
  // password.
  const std::string longest(kMaxCredentialLength, 'p');
  // One row type serves both outcomes. For an accepted line the last three fields are the stored
  // values; for a refused one address holds text the log must contain, and user and password are
  // not looked at.
  struct Case {
    std::string line;
    SettingsError error;
    const char* address;  // stored, or the message printed
    const char* user;
    std::string password;
  } cases[] = {
      {"/config 10.0.0.1 operator secret", SettingsError::none, "10.0.0.1", "operator", "secret"},
      {"/CONFIG 010.000.000.001 Operator PassWord", SettingsError::none, "10.0.0.1", "Operator",
       "PassWord"},
      {"/config\t192.168.1.250\voperator\fs", SettingsError::none, "192.168.1.250", "operator",
       "s"},
      {"/config 1.2.3.4 u " + longest, SettingsError::none, "1.2.3.4", "u", longest},
      {"/config 255.255.255.0 u я", SettingsError::none, "255.255.255.0", "u", "я"},
      // Not three words after /config: the usage line, nothing stored.
      {"/config 10.0.0.1 operator secret word", SettingsError::configWords, usage, "", ""},
      {"/config 10.0.0.1 operator", SettingsError::configWords, usage, "", ""},
      {"/config", SettingsError::configWords, usage, "", ""},
      // Not exactly four octets.
      {"/config 10.0.0.1:21 operator secret", SettingsError::badAddress, badAddress, "", ""},
      {"/config exchange.local operator secret", SettingsError::badAddress, badAddress, "", ""},
      {"/config 10.0.0.1x operator secret", SettingsError::badAddress, badAddress, "", ""},
      {"/config 10.0.0 operator secret", SettingsError::badAddress, badAddress, "", ""},
      {"/config 10.0.0.1.5 operator secret", SettingsError::badAddress, badAddress, "", ""},
      {"/config 10..0.1 operator secret", SettingsError::badAddress, badAddress, "", ""},
      {"/config 256.0.0.1 operator secret", SettingsError::badAddress, badAddress, "", ""},
      {"/config 1.2.3.-1 operator secret", SettingsError::badAddress, badAddress, "", ""},
      {"/config +1.2.3.4 operator secret", SettingsError::badAddress, badAddress, "", ""},
      {"/config 0001.2.3.4 operator secret", SettingsError::badAddress, badAddress, "", ""},
      // Texts the block cannot hold.
      {"/config 1.2.3.4 u " + longest + "p", SettingsError::credentialTooLong, "не длиннее 63 байт",
       "", ""},
      {"/config 1.2.3.4 " + longest + "u p", SettingsError::credentialTooLong, "не длиннее 63 байт",
       "", ""},
      {"/config 1.2.3.4 u p\xFF", SettingsError::passwordEndsInFF, "0xFF", "", ""},
  };
  for (const Case& c : cases) {
    // A new capture and a new request for each row, so neither output nor values of an earlier
    // line can satisfy a later one.
    LogCapture log;
    ConfigRequest request;
    ASSERT_EQ(parseConfigCommand(c.line, request), c.error) << c.line;
    std::string printed = log.take();
    if (c.error != SettingsError::none) {
      // A substring search: the expected text may be just a part of the message, as 0xFF is.
      EXPECT_NE(printed.find(c.address), std::string::npos) << c.line << ": " << printed;
      continue;
    }
    EXPECT_EQ(printed, "") << c.line;
    char address[16];
    snprintf(address, sizeof address, "%d.%d.%d.%d", request.octets[0], request.octets[1],
             request.octets[2], request.octets[3]);
    EXPECT_STREQ(address, c.address) << c.line;
    EXPECT_EQ(request.user, c.user) << c.line;
    EXPECT_EQ(request.password, c.password) << c.line;
  }
}

TEST(StoredSettings, ReadBackOnlyWhatConfigCouldHaveWritten) {
  std::vector<unsigned char> block = blockBytes();
  std::string image = "head" + std::string(block.begin(), block.end()) + "tail";
  // The text stands 30 bytes into the block. With the 4 bytes of "head" in front it is found at
  // 34, which gives 4 as the start of the block.
  size_t at = image.find("vk4820 connection settings") - 30;
  ConfigRequest read;
  // A block that was never configured is a state of its own, apart from unusable settings
  // (invalid) and from no single block to read (noBlock).
  EXPECT_EQ(readStoredSettings(image, read), StoredSettings::unset);

  // Writes the bytes without patchSettings or the command parser, so texts that /config refuses
  // can be put into the block too. Each call starts from a fresh copy of the unset image, and
  // replace swaps equal lengths, so nothing behind the settings moves.
  auto stored = [&](const std::string& user, const std::string& password) {
    const unsigned char octets[4] = {192, 168, 7, 200};
    std::string bytes = settingsBytes(octets, user, password);
    std::string patched = image;
    patched.replace(at + kSettingsOffset, bytes.size(), bytes);
    return patched;
  };
  // The longest texts /config takes come back whole, octets in their order.
  std::string longest(kMaxCredentialLength, 'u');
  ASSERT_EQ(readStoredSettings(stored(longest, longest), read), StoredSettings::found);
  EXPECT_EQ(read.user, longest);
  EXPECT_EQ(read.password, longest);
  // The octets are stored as 168, 7, 200, 192, so the reader has to put the last one back in
  // front.
  EXPECT_EQ(std::vector<int>(read.octets, read.octets + 4), (std::vector<int>{192, 168, 7, 200}));

  // One byte longer, or empty, is no block /config wrote.
  EXPECT_EQ(readStoredSettings(stored(longest + "u", "p"), read), StoredSettings::invalid);
  EXPECT_EQ(readStoredSettings(stored("u", longest + "p"), read), StoredSettings::invalid);
  EXPECT_EQ(readStoredSettings(stored("", "p"), read), StoredSettings::invalid);
  // A second block leaves it open which one holds the settings.
  std::string twice = stored("u", "p") + stored("u", "p");
  EXPECT_EQ(readStoredSettings(twice, read), StoredSettings::noBlock);
}

namespace {

// An image holding the built block, configured by request (its identity with it).
std::string configuredImage(const ConfigRequest& request) {
  std::vector<unsigned char> block = blockBytes();
  std::string image = "head" + std::string(block.begin(), block.end()) + "tail";
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_TRUE(patchSettings(image, request));
  return image;
}

// Gives 10.0.0.last with a fixed password and an empty identity, so the identity tests vary only
// the address and the user.
ConfigRequest requestFor(unsigned char last, const std::string& user) {
  ConfigRequest request;
  request.octets[0] = 10, request.octets[3] = last;
  request.user = user;
  request.password = "secret";
  return request;
}

}  // namespace

TEST(CopyIdentity, StoredAfterTheLongestSettingsAndToldFromAbsent) {
  // The longest settings and an identity: both read back whole.
  ConfigRequest request = requestFor(1, std::string(kMaxCredentialLength, 'u'));
  request.password = std::string(kMaxCredentialLength, 'p');
  // Own identity, former identity and file key, in that order. With both texts at full length this
  // shows that the identity record begins past the longest settings; if they overlapped, one would
  // damage the other.
  request.identity = {"0123456789abcdef", "fedcba9876543210", programFileKey("/opt/vk/vk4820")};
  std::string image = configuredImage(request);
  ConfigRequest read;
  ASSERT_EQ(readStoredSettings(image, read), StoredSettings::found);
  EXPECT_EQ(read.user, request.user);
  EXPECT_EQ(read.password, request.password);
  EXPECT_EQ(read.identity.own, "0123456789abcdef");
  EXPECT_EQ(read.identity.former, "fedcba9876543210");
  EXPECT_EQ(read.identity.fileKey, programFileKey("/opt/vk/vk4820"));
  EXPECT_TRUE(holdsSettings(image, request));
  ConnectionSettings s;
  // The loader is given the block's address instead of the image, and has to agree with
  // readStoredSettings on both identities.
  ASSERT_TRUE(loadConnectionSettings(
      reinterpret_cast<const unsigned char*>(image.data()) + findSettingsBlock(image), s));
  EXPECT_STREQ(s.identity, "0123456789abcdef");
  EXPECT_STREQ(s.formerIdentity, "fedcba9876543210");

  // Settings an earlier release wrote (nothing after them), no former one, or a
  // record with any byte changed: read as they are, and without a guess.
  ConfigRequest earlier = requestFor(1, "vk");
  EXPECT_EQ(readStoredSettings(configuredImage(earlier), read), StoredSettings::found);
  // read still held the identity of the image before, so this also shows that a missing record
  // empties the field instead of leaving the old value.
  EXPECT_EQ(read.identity.own, "");
  request.identity.former.clear();
  image = configuredImage(request);
  ASSERT_EQ(readStoredSettings(image, read), StoredSettings::found);
  EXPECT_EQ(read.identity.own, "0123456789abcdef");
  EXPECT_EQ(read.identity.former, "");
  size_t record = findSettingsBlock(image) + kIdentityOffset;
  // Changes each byte of the record in turn; XOR with 0x10 alters a byte whatever its value. A
  // damaged record costs the identity, but the settings in front of it must still be found.
  for (size_t i = 0; i < kIdentitySize; ++i) {
    std::string changed = image;
    changed[record + i] = static_cast<char>(changed[record + i] ^ 0x10);
    ASSERT_EQ(readStoredSettings(changed, read), StoredSettings::found);
    EXPECT_EQ(read.identity.own, "") << "byte " << i;
  }
}

TEST(CopyIdentity, GivenOnceAndKeptWhileTheCopyIsReAddressed) {
  const std::string path = "/opt/vk4820/vk4820";
  ConfigRequest none;  // a program never configured
  ConfigRequest first = requestFor(1, "vk");
  // The second argument tells whether there are stored settings. With false there is no identity
  // to keep, so a new one of 16 characters is made, without a former one.
  first.identity = identityForConfig(none, false, first, path);
  ASSERT_EQ(first.identity.own.size(), 16u);
  EXPECT_EQ(first.identity.former, "");
  // Random: another program configured alike gets another one.
  EXPECT_NE(identityForConfig(none, false, first, path).own, first.identity.own);

  struct Case {
    const char* what;
    unsigned char last;
    const char* user;
    std::string path;
    bool kept;
  } cases[] = {
      {"new address", 2, "vk", path, true},
      {"new user", 1, "other", path, true},
      {"path in another letter case", 2, "vk", "/OPT/vk4820/VK4820", kPathSeparator == '\\'},
      {"a copy elsewhere, same exchange", 1, "vk", "/srv/vk4821", true},
      {"a copy elsewhere, another address", 2, "vk", "/srv/vk4821", false},
      {"a copy elsewhere, another user", 1, "other", "/srv/vk4821", false},
  };
  for (const Case& c : cases) {
    ConfigRequest next = requestFor(c.last, c.user);
    CopyIdentity given = identityForConfig(first, true, next, c.path);
    EXPECT_EQ(given.own == first.identity.own, c.kept) << c.what;
    EXPECT_EQ(given.former, "") << c.what;
    // The key follows the new path even when the identity is kept, so the next /config compares
    // with the place where the copy stands now.
    EXPECT_EQ(given.fileKey, programFileKey(c.path)) << c.what;
  }

  // The first identity over settings of an earlier release keeps theirs as
  // former, whatever the new address; one taken from such a file likewise.
  ConfigRequest earlier = requestFor(1, "vk");
  CopyIdentity upgraded = identityForConfig(earlier, true, requestFor(9, "new"), path);
  EXPECT_EQ(upgraded.former, exchangeIdentity("10.0.0.1", "vk"));
  EXPECT_NE(upgraded.own, upgraded.former);
  CopyIdentity taken = identityForTakenSettings(earlier, path);
  EXPECT_EQ(taken.former, exchangeIdentity("10.0.0.1", "vk"));
  // Then kept, former and all, through the next re-addressing.
  ConfigRequest now = requestFor(9, "new");
  now.identity = upgraded;
  EXPECT_EQ(identityForConfig(now, true, requestFor(3, "third"), path).former, upgraded.former);
  // A file that has an identity passes it on to the program that takes its settings.
  EXPECT_EQ(identityForTakenSettings(now, "/opt/new/vk4820").own, upgraded.own);
  EXPECT_EQ(identityForTakenSettings(now, "/opt/new/vk4820").former, upgraded.former);
}
