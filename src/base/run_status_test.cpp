#include "base/run_status.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/version.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TEST(RunStatusTest, NamesComeFromTheExecutable) {
  struct Case {
    const char* executable;
    const char* name;
    const char* log;
  };
  const Case cases[] = {
      {"/opt/vk4820/vk4820", "vk4820", "/opt/vk4820/vk4820.log"},
      {"C:\\vk4820\\vk4820.exe", "vk4820", "C:\\vk4820\\vk4820.log"},
      {"C:\\two\\vk4820-b.EXE", "vk4820-b", "C:\\two\\vk4820-b.log"},
      // A dot in a folder is no extension; only ".exe" goes.
      {"/srv/v1.2/vk4820", "vk4820", "/srv/v1.2/vk4820.log"},
      {"/srv/vk4820.bin", "vk4820.bin", "/srv/vk4820.bin.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(programName(c.executable), c.name) << c.executable;
    EXPECT_EQ(besideExecutable(c.executable, ".log"), c.log) << c.executable;
  }
}

TEST(RunStatusTest, TextCarriesTheProgramLabelAndOneOutcome) {
  RunStatus status;
  status.endTime = 1766000000;
  status.exitCode = 255;
  status.outcome = RunOutcome::nothingToFetch;
  status.callsConverted = 5000000000;  // past 32 bits
  std::string text = runStatusText("vk\"4820\\", status, 1765990000);

  const std::string label = "{program=\"vk\\\"4820\\\\\"";
  EXPECT_NE(text.find("vk4820_last_exit_code" + label + "} 255\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vk4820_last_outcome" + label + ",outcome=\"nothing_to_fetch\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("vk4820_last_outcome" + label + ",outcome=\"done\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("vk4820_calls_converted" + label + "} 5000000000\n"), std::string::npos);
  // The build that wrote it, as the exporters name theirs.
  EXPECT_NE(text.find("vk4820_build_info" + label + ",version=\"" + kVersion + "\",commit=\"" +
                      buildCommit() + "\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(lastSuccessIn(text), 1765990000);
  EXPECT_EQ(lastSuccessIn("garbage"), 0);
}

// A status that cannot be written whole takes the former one with it: an old
// "done" must never stand for a run that failed.
TEST(RunStatusTest, AStatusThatCannotBeWrittenLeavesNoneBehind) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vkst-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string path = (dir / "vk4820.prom").string();
  RunStatus status;
  status.endTime = 1766000000;
  status.outcome = RunOutcome::done;
  ASSERT_TRUE(writeRunStatus(path, "vk4820", status));
  std::stringstream written;
  written << std::ifstream(path).rdbuf();
  EXPECT_NE(written.str().find("outcome=\"done\"} 1\n"), std::string::npos) << written.str();

  // Its side file cannot be made: something else stands at its name.
  std::filesystem::create_directories(path + ".tmp/x");
  status.outcome = RunOutcome::failedSteps;
  EXPECT_FALSE(writeRunStatus(path, "vk4820", status));
  EXPECT_FALSE(std::filesystem::exists(path));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
