#include "cli/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> blockBytes() {
  std::vector<unsigned char> block(kSettingsBlockSize);
  for (size_t i = 0; i < block.size(); ++i) block[i] = settingsBlock()[i];
  return block;
}

}  // namespace

TEST(SettingsBlock, BuiltUnsetAndLoadsWhatAPatchWrote) {
  std::vector<unsigned char> block = blockBytes();
  EXPECT_EQ(block[kSettingsOffset], 0xFF);
  ConnectionSettings s;
  EXPECT_FALSE(loadConnectionSettings(block.data(), s));

  const unsigned char octets[4] = {10, 0, 0, 1};
  std::string bytes = settingsBytes(octets, "Operator", "PassWord");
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
  ASSERT_LE(kSettingsOffset + bytes.size(), kSettingsBlockSize);
  std::memcpy(block.data() + kSettingsOffset, bytes.data(), bytes.size());
  ConnectionSettings s;
  ASSERT_TRUE(loadConnectionSettings(block.data(), s));
  EXPECT_EQ(std::string(s.user), user);
  EXPECT_EQ(std::string(s.password), password);

  // No NUL anywhere after the mark: nothing is read past the block or the fields.
  std::fill(block.begin() + kSettingsOffset, block.end(), 'z');
  ASSERT_TRUE(loadConnectionSettings(block.data(), s));
  EXPECT_EQ(std::strlen(s.password), kMaxCredentialLength);
}

TEST(SettingsBlock, PatchFindsTheMarkerInAFile) {
  std::vector<unsigned char> block = blockBytes();
  std::string path = testing::TempDir() + "settings_patch.bin";
  {
    std::ofstream out(path, std::ios::binary);
    std::string noise(1000, '\xA0');  // marker's first byte, again and again
    out << noise;
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
    out << noise;
  }
  const unsigned char octets[4] = {127, 0, 0, 7};
  ASSERT_EQ(patchSettingsBlock(path, octets, "vk", "Secret"), 1);
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), {});
  ConnectionSettings s;
  ASSERT_TRUE(loadConnectionSettings(file.data() + 1000, s));
  EXPECT_STREQ(s.address, "127.0.0.7");
  EXPECT_STREQ(s.password, "Secret");
  EXPECT_EQ(file.size(), 2000 + kSettingsBlockSize);
  std::remove(path.c_str());

  EXPECT_EQ(patchSettingsBlock(path, octets, "vk", "x"), -1);  // no such file
}

TEST(SettingsBlock, CopyPathReplacesTheLastNameCharacter) {
  // POSIX build: the last character; ".exe" handling is exercised by the Windows end-to-end tests.
  EXPECT_EQ(copyPathFor("/opt/vk/vk4820"), "/opt/vk/vk482x");
  EXPECT_EQ(copyPathFor("/opt/my dir/vk4820"), "/opt/my dir/vk482x");
  EXPECT_EQ(copyPathFor("/opt/vk/"), "");
}
