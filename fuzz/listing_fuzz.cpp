// Any listing text from a server reads into entries with names, and lines
// left unread; the name-only listing that may follow only adds to them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ftp/listing_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t split = text.find('\0');
  std::string names = split == std::string::npos ? std::string() : text.substr(split + 1);
  FtpListing listing = parseListing(text.substr(0, split));
  size_t entries = listing.entries.size();
  size_t unread = listing.unreadLines.size();
  for (const FtpEntry& entry : listing.entries) {
    if (entry.name.empty() || entry.name.find('\n') != std::string::npos) __builtin_trap();
  }
  addNameList(listing, names);
  if (listing.entries.size() < entries || listing.unreadLines.size() > unread) __builtin_trap();
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    for (size_t j = i + 1; j < listing.entries.size(); ++j) {
      if (listing.entries[i].name == listing.entries[j].name) __builtin_trap();
    }
  }
  uint64_t value = 0;
  parseSizeReply(names, value);
  return 0;
}
