// The streamed unpacking's two inflaters compared on given files, for a build
// that has no libFuzzer (the Windows build, run under Wine): each file and a
// fixed number of damaged copies of it (cut short, a byte changed, bytes added
// behind, a trailer changed) are read by ISA-L and by zlib alone, in reads of
// several sizes, and must end alike with the same content.
//   vk4820_inflate_check [--copies N] [--work DIR] FILE|FOLDER...
// Exit code 0 when every reading agreed, 1 on a difference, 2 on misuse.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "calldata/unpack_stream.h"
#include "platform/fast_gunzip.h"

namespace fs = std::filesystem;

namespace {

struct Reading {
  int64_t outcome = 0;
  uint32_t crc = 0;
};

Reading streamed(const std::string& path, bool fast, size_t room, std::vector<uint8_t>& buffer) {
  allowFastGunzip(fast);
  Reading reading;
  UnpackStream stream;
  int32_t opened = stream.open(path.c_str());
  if (opened < 0) {
    reading.outcome = opened;
    return reading;
  }
  for (size_t got; (got = stream.read(buffer.data(), room)) > 0;) {
    reading.crc = static_cast<uint32_t>(crc32(reading.crc, buffer.data(), static_cast<uInt>(got)));
  }
  reading.outcome = stream.outcome();
  return reading;
}

// A small generator of its own, so that every run damages the same way.
struct Random {
  uint64_t state;
  uint32_t next(uint32_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return bound == 0 ? 0 : static_cast<uint32_t>((state >> 33) % bound);
  }
};

std::vector<uint8_t> damaged(const std::vector<uint8_t>& file, Random& random) {
  std::vector<uint8_t> copy = file;
  uint32_t size = static_cast<uint32_t>(copy.size());
  switch (random.next(4)) {
    case 0:  // cut short
      copy.resize(random.next(size + 1));
      break;
    case 1:  // a byte changed
      if (size > 0) copy[random.next(size)] ^= static_cast<uint8_t>(1 + random.next(255));
      break;
    case 2:  // bytes behind the member
      for (uint32_t n = 1 + random.next(16); n > 0; --n) copy.push_back(static_cast<uint8_t>(random.next(256)));
      break;
    default:  // the trailer's CRC-32 or length changed
      if (size >= 8) copy[size - 1 - random.next(8)] ^= static_cast<uint8_t>(1 + random.next(255));
      break;
  }
  return copy;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned copies = 20;
  fs::path work = fs::temp_directory_path();
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--copies") == 0 && i + 1 < argc) {
      copies = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--work") == 0 && i + 1 < argc) {
      work = argv[++i];
    } else {
      fs::path path = argv[i];
      if (fs::is_directory(path)) {
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
          if (entry.is_regular_file()) inputs.push_back(entry.path());
        }
      } else {
        inputs.push_back(path);
      }
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: vk4820_inflate_check [--copies N] [--work DIR] FILE|FOLDER...\n");
    return 2;
  }
  // A check of nothing: the build must have the fast inflater.
  if (!FastGunzip::open(-1, 0)) {
    std::fprintf(stderr, "this build has no fast inflater to compare\n");
    return 2;
  }
  const std::string scratch = (work / "vk4820-inflate-check.gz").string();
  // Reads of varied sizes: zlib's answer depends on them, ISA-L's must follow.
  const size_t rooms[] = {1, 4093, 65536, kUnpackChunkSize};
  std::vector<uint8_t> buffer(kUnpackChunkSize);
  Random random{0x5eed};
  unsigned compared = 0;
  unsigned differences = 0;
  unsigned fastWhole = 0;
  for (const fs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (unsigned copy = 0; copy <= copies; ++copy) {
      std::vector<uint8_t> bytes = copy == 0 ? file : damaged(file, random);
      if (!writeFile(scratch, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", scratch.c_str());
        return 2;
      }
      for (size_t room : rooms) {
        Reading fast = streamed(scratch, true, room, buffer);
        Reading zlib = streamed(scratch, false, room, buffer);
        ++compared;
        if (fast.outcome >= 0 && copy == 0) ++fastWhole;
        if (fast.outcome != zlib.outcome || (zlib.outcome >= 0 && fast.crc != zlib.crc)) {
          ++differences;
          std::printf("DIFFERENT: %s copy %u, reads of %zu: ISA-L %lld crc %08x, zlib %lld crc %08x\n",
                      input.string().c_str(), copy, room, static_cast<long long>(fast.outcome),
                      fast.crc, static_cast<long long>(zlib.outcome), zlib.crc);
          writeFile((work / ("different-" + std::to_string(differences) + ".gz")).string(), bytes);
        }
      }
    }
  }
  allowFastGunzip(true);
  fs::remove(scratch);
  std::printf("%zu files (%u readings of them whole by ISA-L), %u damaged copies each: "
              "%u readings compared, %u different\n",
              inputs.size(), fastWhole, copies, compared, differences);
  return differences == 0 ? 0 : 1;
}
