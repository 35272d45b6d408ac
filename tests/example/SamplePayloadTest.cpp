// What the sample packages carry, read from the packages themselves
// (unpacked with "ovpack extract"): every ELF file is of the package's own
// machine, and the library that a minimal Debian system lacks comes with its
// licence and is found by the server through its RUNPATH.
#include <elf.h>

#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/example/SampleInstallSupport.h"

#ifndef ORVEX_OVPACK
#error "ORVEX_OVPACK must name the ovpack program"
#endif

namespace orvex_test {
namespace {

class SamplePayloadTest : public ::testing::TestWithParam<SamplePackage> {
 protected:
  SamplePayloadTest() : dir_("sample-payload") {}

  // Unpacks the package into dir_/payload and lists its files.
  std::vector<std::string> Unpack() {
    ChildResult r = RunProgram({ORVEX_OVPACK, "extract", GetParam().path, dir_.Sub("payload")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> files;
    std::stringstream ss(RunShell("cd '" + dir_.Sub("payload") + "' && find . -type f").out);
    std::string line;
    while (std::getline(ss, line)) files.push_back(line.substr(2));
    return files;
  }

  TempDir dir_;
};

TEST_P(SamplePayloadTest, EveryElfFileIsOfThePackagesMachine) {
  const bool i386 = GetParam().cpu == "i386";
  int elf_files = 0;
  for (const std::string& name : Unpack()) {
    std::string head = ReadFile(dir_.Sub("payload/" + name)).substr(0, sizeof(Elf64_Ehdr));
    if (head.size() < EI_NIDENT || memcmp(head.data(), ELFMAG, SELFMAG) != 0) continue;
    ++elf_files;
    ASSERT_GE(head.size(), sizeof(Elf32_Ehdr)) << name;
    uint16_t machine;
    memcpy(&machine, head.data() + offsetof(Elf32_Ehdr, e_machine), sizeof machine);
    EXPECT_EQ(head[EI_CLASS], i386 ? ELFCLASS32 : ELFCLASS64) << name;
    EXPECT_EQ(machine, i386 ? EM_386 : EM_X86_64) << name;
  }
  EXPECT_EQ(elf_files, 4) << "Bin/setup, Bin/medserver, Lib/libmicrohttpd.so.12, uninstall";
}

TEST_P(SamplePayloadTest, TheServerFindsItsLibraryInLibBesideItsLicence) {
  Unpack();
  const std::string payload = dir_.Sub("payload");
  EXPECT_TRUE(PathExists(payload + "/Lib/libmicrohttpd.so.12"));
  EXPECT_NE(ReadFile(payload + "/Lib/libmicrohttpd12.copyright").find("LGPL"), std::string::npos);
  ChildResult r = RunProgram({"readelf", "-d", payload + "/Bin/medserver"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Library runpath: [$ORIGIN/../Lib]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[libmicrohttpd.so.12]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[libssl"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Packages, SamplePayloadTest, ::testing::ValuesIn(SamplePackages()),
                         PackageName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SamplePayloadTest);

}  // namespace
}  // namespace orvex_test
