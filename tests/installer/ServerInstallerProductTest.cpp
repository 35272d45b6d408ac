// An installer's own product and services: its banner and help, a port table
// of the services it declares (their defaults, answer-file keys and the port
// rules), the server config file's name, and the command lines that a run
// without questions refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/StagedInstall.h"
#include "tests/installer/TestInstaller.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PortListener.h"
#include "tests/support/TempDir.h"
#include "version/PackageInfo.h"

namespace orvex_test {
namespace {

// Drives real installer objects and compares what they print, return and leave on disk with fixed
// expectations. All but the test of refused declarations do so in a child process made by
// InWorkDir, since an installer may end its process or remove its work directory; the child prints
// the state it reached and the parent compares the text. Inside the child the order matters:
// services are declared before Init, SetDefaults fills in ports and names, and only then do answer
// file, command line or direct assignments override them. The last test carries the parsed command
// line on into StagedInstall::Run and looks at the file tree.
const char kCleanUp[] = "Cleaning up installation files...\nDone.\n\n";
const char kHelp[] = "  --store DIR    where the keys are kept\n";

// TestInstaller with two services of its own and no Monitor.
class TwoServiceInstaller : public TestInstaller {
 public:
  // Declares in the constructor because Init closes the table: a later DeclareService returns -1.
  // Store becomes entry 0 and Peer entry 1, the indexes the tests below rely on.
  TwoServiceInstaller() {
    EXPECT_EQ(0, DeclareService("Store", 7400, "StorePort"));
    EXPECT_EQ(0, DeclareService("Peer", kRandomPort, "PeerPort"));
  }
};

// Runs fn in a child whose current directory is "<tmp>/ovsetup", as a second
// stage's is.
ChildResult InWorkDir(TempDir& tmp, const std::function<void()>& fn) {
  // Made again on every call, as a child that leaves through the installer's clean exit removes
  // its own work directory.
  MakeDirs(tmp.Sub("ovsetup"));
  RunOptions opts;
  opts.cwd = tmp.Sub("ovsetup");
  ChildResult r = RunInChild(fn, opts);
  // Dots depend on how long the clean-up takes, so they are dropped before any exact comparison.
  r.out = WithoutProgressDots(r.out);
  return r;
}

TEST(ProductTest, VersionAndHelpNameTheProductThatWasSet) {
  TempDir tmp("product");
  // The banner has no line end of its own, so the clean-up text follows directly on "Installer" in
  // the expected output.
  const std::string orvex = std::string("\n") + PackageInfo::VersionString() + " Installer";
  const struct {
    const char* name;
    bool product;
    const char* option;
    std::string out;
    std::string err;
  } cases[] = {
      {"Orvex version", false, "--version", orvex + kCleanUp, ""},
      {"Orvex help", false, "-h", kCleanUp, "Usage: installer [options]\n"},
      {"own version", true, "-v", std::string("\nKey Store (2.0.1) Installer") + kCleanUp, ""},
      {"own help", true, "--help", kCleanUp, std::string("Usage: installer [options]\n") + kHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing here asks for a clean-up, yet its text is expected: ParseCmdLine itself ends the
    // process with status 0 on a version or help option.
    ChildResult r = InWorkDir(tmp, [&c]() {
      TestInstaller inst;
      if (c.product) inst.SetProduct("Key Store", "2.0.1", kHelp);
      inst.Init();
      const char* argv[] = {"setup", c.option};
      inst.ParseCmdLine(2, argv);
    });
    EXPECT_EQ(r.status, 0);
    // The streams are compared apart: banner and clean-up text belong on standard output, the
    // usage text on standard error.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ServicesTest, DeclaredServicesAreTheWholeTable) {
  TempDir tmp("services");
  ChildResult r = InWorkDir(tmp, []() {
    TwoServiceInstaller inst;
    inst.Init();
    inst.SetDefaults();
    printf("n=%d", inst.m_nPorts);
    for (int i = 0; i < inst.m_nPorts; ++i) {
      // Peer's port is drawn at random, so only its range is printed: 1 for 10000 to 29999,
      // otherwise 0. Store's 7400 is printed as it is. Both must still be unset, because a default
      // is not yet an assigned port.
      printf(" %s:%s:%d", inst.m_pPorts[i].szName, inst.m_pPorts[i].bSet ? "set" : "unset",
             i == 1 ? (inst.m_pPorts[i].nPort >= 10000 && inst.m_pPorts[i].nPort < 30000)
                    : inst.m_pPorts[i].nPort);
    }
    printf(" cfg=%s\n", inst.m_szConfigFile);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "n=2 Store:unset:7400 Peer:unset:1 cfg=medserver.cfg\n");
}

TEST(ServicesTest, DrawnPortsAvoidEveryFixedPortWhereverItStands) {
  // The drawn service stands before the fixed ones, whose ports fill the
  // whole range but one: the draw can only give that one.
  TempDir tmp("services-draw");
  ChildResult r = InWorkDir(tmp, []() {
    class Crowded : public TestInstaller {
     public:
      // Drawn comes first on purpose: a draw that looked only at the entries before its own would
      // miss 20000 and 20002.
      Crowded() {
        DeclareService("Drawn", kRandomPort, "DrawnPort");
        DeclareService("A", 20000, "APort");
        DeclareService("B", 20002, "BPort");
      }
    } inst;
    inst.Init();
    inst.SetDefaults();
    // The upper bound is exclusive. The candidates are 20000, 20001 and 20002, and with A and B
    // holding the outer two only 20001 is left; were 20003 included, it would be a second valid
    // answer.
    int lo = 20000, hi = 20003;
    // The call gets no count, so the list closes with a 0.
    int list[] = {inst.m_pPorts[1].nPort, inst.m_pPorts[2].nPort, 0};
    // One draw that ignored the fixed ports would still hit 20001 about one time in three; fifty
    // repeats make such luck negligible.
    for (int i = 0; i < 50; ++i) {
      if (inst.GenerateRandomPort(lo, hi, list) != 20001) printf("drew another port\n");
      // Unlike GenerateRandomPort, this call is handed no list and has to find the taken ports in
      // the installer's own table.
      int nDrawn = inst.RandomPort(lo, hi);
      if (nDrawn != 20001) printf("RandomPort drew %d\n", nDrawn);
    }
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(ServicesTest, DeclarationsThatCannotStandAreRefused) {
  TestInstaller inst;
  const struct {
    const char* name;
    int port;
    const char* key;
  } refused[] = {
      {nullptr, 80, "K"}, {"", 80, "K"},  {"S", 80, nullptr},
      {"S", 80, ""},      {"S", -1, "K"}, {"S", 65536, "K"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(-1, inst.DeclareService(c.name, c.port, c.key)) << (c.name ? c.name : "(null)");
  }
  // 65535 is the highest port accepted, next to the 65536 refused above.
  EXPECT_EQ(0, inst.DeclareService("S", 65535, "SPort"));
  inst.Init();
  // A count of one shows that none of the six refused calls left an entry behind.
  EXPECT_EQ(1, inst.m_nPorts);
  EXPECT_EQ(-1, inst.DeclareService("Late", 81, "LatePort")) << "after Init";
  EXPECT_EQ(1, inst.m_nPorts);
}

TEST(ServicesTest, AnswerFileReadsTheDeclaredKeysAndNoneOfTheFourOthers) {
  TempDir tmp("services-cfg");
  // The first key is in lower case and the second is parted from its value by a blank; both must
  // be read. The four undeclared port keys must not reach the table by position, where 1 or 2
  // would overwrite an expected port, while AdminUserID is no port key and still counts.
  WriteFile(tmp.Sub("answers.cfg"),
            "storeport=7500\nPeerPort 20123\nMonitorPort=1\nRTSPPort=2\nHTTPPort=3\n"
            "AdminPort=4\nAdminUserID=boss\n");
  ChildResult r = InWorkDir(tmp, [&tmp]() {
    TwoServiceInstaller inst;
    inst.Init();
    inst.SetDefaults();
    if (inst.ReadInstallerDefaults(tmp.Sub("answers.cfg").c_str()) != 0) printf("not read\n");
    printf("%d %d %s\n", inst.m_pPorts[0].nPort, inst.m_pPorts[1].nPort, inst.m_szAdminUserID);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "7500 20123 boss\n");
}

TEST(ServicesTest, CheckServicePortsAppliesThePortRulesToTheDeclaredOnes) {
  TempDir tmp("services-check");
  // Keeps listening in the parent until the test ends, so the port is really taken while each
  // child checks it.
  PortListener busy;
  std::vector<int> free_ports = FreePorts(2);
  const int a = free_ports[0], b = free_ports[1];
  const struct {
    const char* name;
    int store, peer;
    std::string out;  // what the check says, then the assigned flags
  } cases[] = {
      {"both free", a, b, "0 1 1\n"},
      {"same port twice", a, a,
       "ERROR: the Peer port " + std::to_string(a) +
           " cannot be used: it is already given to the Store service.\n-1 1 0\n"},
      {"taken on this machine", busy.port(), b,
       "ERROR: the Store port " + std::to_string(busy.port()) +
           " cannot be used: another program on this machine is using it.\n-1 0 0\n"},
      {"not a port", a, 70000,
       "ERROR: the Peer port 70000 cannot be used: 70000 is not a port number from 1 to "
       "65535.\n-1 1 0\n"},
      // 9090 is the Monitor's in Orvex's table; here nobody holds it.
      {"Orvex's Monitor port", 9090, b, "0 1 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.store == 9090) {
      // Only when nothing here listens on it.
      TestInstaller probe;
      // If some program holds 9090, a refusal would be correct and the expected "0 1 1" could not
      // come out, so the case is passed over.
      if (probe.PortInUse(9090)) continue;
    }
    ChildResult r = InWorkDir(tmp, [&c]() {
      TwoServiceInstaller inst;
      inst.Init();
      inst.SetDefaults();
      inst.m_bSilent = 1;  // refusals are shown all the same
      // Assigned after SetDefaults, which would otherwise put the declared defaults back.
      inst.m_pPorts[0].nPort = c.store;
      inst.m_pPorts[1].nPort = c.peer;
      // Entries are checked in table order and the check ends at the first refusal. With Store on
      // the busy port the flags are 0 0, although Peer's port is free; with the same port twice
      // Store gets it first, giving 1 0.
      int n = inst.CheckServicePorts();
      printf("%d %d %d\n", n, inst.m_pPorts[0].bSet, inst.m_pPorts[1].bSet);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(ConfigFileNameTest, TheNameSetIsTheServerConfigFile) {
  TempDir tmp("cfgname");
  ChildResult r = InWorkDir(tmp, []() {
    TestInstaller before;
    before.Init();
    printf("%d ", before.SetConfigFileName("kvd.conf"));
    // SetDefaults must keep a name that was set before it; the default config file's name is not
    // affected.
    before.SetDefaults();
    printf("%s %s ", before.m_szConfigFile, before.m_szDefaultConfigFile);
    TestInstaller after;
    after.Init();
    after.SetDefaults();
    int nSet = after.SetConfigFileName("other.conf");
    printf("%d %s", nSet, after.m_szConfigFile);
    // Only a plain file name is taken: empty text, the two dot names and anything with a slash
    // give -1, and the name set earlier stays.
    for (const char* bad : {"", ".", "..", "etc/kvd.conf", "/etc/kvd.conf"})
      printf(" %d", after.SetConfigFileName(bad));
    printf(" %s\n", after.m_szConfigFile);
    if (after.SetConfigFileName(nullptr) != -1) printf("null taken\n");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0 kvd.conf default.cfg 0 other.conf -1 -1 -1 -1 -1 other.conf\n");
}

TEST(CommandLineFaultTest, WhatTheParseMetThatNoInstallShouldRunWith) {
  TempDir tmp("faults");
  // The table pins down how options take values: -p accepts even "-d", whereas -d and --dest
  // refuse a word that begins with a dash. A slash may introduce an option, as in "/s", but
  // "/opt/kvd" on its own is a stray word.
  const struct {
    std::vector<std::string> args;
    const char* fault;  // null: none
  } cases[] = {
      {{"-s", "4838", "-d", "/opt/x"}, nullptr},
      {{"/s", "4838", "-d", "/opt/x", "--nb", "--debug"}, nullptr},
      {{"4838", "-p", "4838"}, nullptr},
      {{"-s", "nope"}, nullptr},
      {{"-p", "-d"}, nullptr},  // -p takes "-d" as its value
      {{"-s", "4838", "-d"}, "-d has no value"},
      {{"-s", "4838", "--dest", "-nb"}, "--dest has no value"},
      {{"-s", "4838", "-cfg"}, "-cfg has no value"},
      {{"-s", "4838", "-d", ""}, "the directory given with -d is empty"},
      {{"-s", "4838", "--target", "/tmp/x"}, "unknown command-line option --target"},
      {{"-p", "4838", "--prot", "17999"}, "unknown command-line option --prot"},
      {{"/opt/kvd", "-s", "4838"}, "\"/opt/kvd\" is neither an option nor an acceptance value"},
      {{"", "-s", "4838"}, "\"\" is neither an option nor an acceptance value"},
      {{"-s", "4838", "4838"}, "unknown command-line option 4838"},  // a stray second code
      {{"-d", "/a", "4838"}, "unknown command-line option 4838"},
      {{"-d", "-x", "-y"}, "-d has no value"},  // the first one met is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    ChildResult r = InWorkDir(tmp, [&c]() {
      std::vector<const char*> argv = {"setup"};
      for (const auto& a : c.args) argv.push_back(a.c_str());
      TestInstaller inst;
      inst.Init();
      inst.ParseCmdLine(static_cast<int>(argv.size()), argv.data());
      const char* sz = inst.CommandLineFault();
      // Written to standard error so that it stands apart from whatever the parse shows on
      // standard output; the comparison is exact.
      fprintf(stderr, "%s", sz != nullptr ? sz : "(none)");
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.fault != nullptr ? c.fault : "(none)");
  }
}

TEST(StagedInstallRefusalTest, ANonInteractiveRunRefusesAFaultyCommandLineBeforeAnyChange) {
  TempDir tmp("refusal");
  const std::string inst = tmp.Sub("inst");
  const std::string kInst = "{inst}";  // stands for inst
  const struct {
    const char* name;
    std::vector<std::string> args;
    int result;
    const char* message;  // in what Run shows; "" for nothing in particular
  } cases[] = {
      {"silent with an unknown option",
       {"-s", "4838", "-d", kInst, "--bogus"},
       -1,
       "ERROR: the command line of a non-interactive install cannot be used: unknown "
       "command-line option --bogus; nothing was installed.\n"},
      // The default directory is the start directory, where nothing may land.
      {"progress-only with -d without its value",
       {"-p", "4838", "--nb", "-d"},
       -1,
       "cannot be used: -d has no value; nothing was installed.\n"},
      {"answer file making it non-interactive",
       {"-cfg", "nonint.cfg", "-d", kInst, "--bogus"},
       -1,
       "unknown command-line option --bogus; nothing was installed.\n"},
      // With questions to come the user has seen the parse's message.
      {"interactive", {"--bogus", "-d", kInst}, 0, ""},
      {"silent and clean", {"-s", "4838", "-d", kInst}, 0, ""},
  };
  // Lies beside the work directory, not in it: the relative name given with -cfg is looked up
  // there, like a relative install directory.
  WriteFile(tmp.Sub("nonint.cfg"), "NonInteractiveInstall=1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case installed; otherwise the checks for a present or absent install
    // directory would answer for the wrong run.
    RunShell("rm -rf '" + inst + "'");
    MakeDirs(tmp.Sub("ovsetup/data"));
    WriteFile(tmp.Sub("ovsetup/data/file.txt"), "payload\n");
    ChildResult r = InWorkDir(tmp, [&c, &inst, &kInst]() {
      std::vector<const char*> argv = {"setup"};
      for (const auto& a : c.args) argv.push_back(a == kInst ? inst.c_str() : a.c_str());
      TestInstaller in;
      in.Init();
      // Must precede the parse, so that -d replaces the default directory. Where -d lacks its
      // value the default, the parent of the work directory, remains, which is why the start
      // directory is inspected below.
      in.SetDefaults();
      in.ParseCmdLine(static_cast<int>(argv.size()), argv.data());
      StagedInstall install(&in);
      printf("Run=%d\n", install.Run());
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The line end belongs to the search text, so the whole number has to match; Run may print
    // other messages around it.
    EXPECT_NE(r.out.find("Run=" + std::to_string(c.result) + "\n"), std::string::npos) << r.out;
    // An empty message is found at position 0, so those cases pass here whatever was shown.
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(PathExists(inst + "/data/file.txt"), c.result == 0);
    EXPECT_FALSE(PathExists(tmp.Sub("data"))) << "nothing in the start directory";
    EXPECT_FALSE(PathExists(tmp.Sub(".orvex-setup"))) << "nothing in the start directory";
    if (c.result != 0) {
      // Stronger than the missing payload file: a refused run may not even create the install
      // directory.
      EXPECT_FALSE(PathExists(inst)) << "nothing made";
    }
  }
}

}  // namespace
}  // namespace orvex_test
