// An uninstall killed (SIGKILL, by strace) at every rename, unlink and
// rmdir it makes, then a second "uninstall --yes": what the installation
// had put there and was unchanged is all gone, the data and the password
// database are whole, the entries changed or added are kept, and nothing
// beside the install directory is touched. On each machine's image.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/TempDir.h"
#include "tests/tools/InstalledTree.h"

namespace orvex_test {
namespace {

class UninstallerFaultTest : public ::testing::TestWithParam<std::string> {
 protected:
  UninstallerFaultTest() : tmp_("uninstall-kill"), inst_(tmp_.Sub("inst")) {
    MakeDirs(tmp_.Sub("outside/Plugins"));
    WriteFile(tmp_.Sub("outside/Plugins/b.so"), "plugin b\n");
  }

  // A fresh installation with an edited file and an added plugin, and a
  // planted link to the outside.
  InstalledTree* Fresh() {
    RemoveTree(inst_);
    InstalledTree* tree = new InstalledTree(inst_, GetParam());
    WriteFile(inst_ + "/Bin/tool", "edited\n", 0755);
    WriteFile(inst_ + "/Plugins/mine.so", "added\n");
    RemoveTree(inst_ + "/Plugins/codecs");
    symlink(tmp_.Sub("outside/Plugins").c_str(), (inst_ + "/Plugins/codecs").c_str());
    return tree;
  }

  std::vector<std::string> Args(bool purge) const {
    std::vector<std::string> argv = {inst_ + "/uninstall", "--yes"};
    if (purge) argv.push_back("--purge");
    return argv;
  }

  TempDir tmp_;
  std::string inst_;
};

TEST_P(UninstallerFaultTest, KilledAtEveryRenameAndUnlinkTheNextRunFinishes) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  const std::vector<std::string> calls = {"unlink", "unlinkat", "rmdir",
                                          "rename", "renameat", "renameat2"};
  int tried = 0, resumed = 0, leftNamed = 0, dataLost = 0, outsideTouched = 0, emptyDir = 0;
  for (bool purge : {false, true}) {
    // What a whole run leaves: the entries kept, and nothing else.
    std::unique_ptr<InstalledTree> tree(Fresh());
    const auto outside = Snapshot(tmp_.Sub("outside"));
    ChildResult whole;
    const std::map<std::string, int> counts =
        CountSyscalls(calls, Args(purge), RunOptions(), &whole);
    ASSERT_EQ(whole.status, 0) << whole.out;
    const auto kept = Snapshot(inst_);
    ASSERT_EQ(kept.count("Bin/tool") + kept.count("Plugins/mine.so") + kept.count("Plugins/codecs"),
              purge ? 0u : 3u);
    ASSERT_EQ(PathExists(inst_), !purge);

    tried = resumed = leftNamed = dataLost = outsideTouched = emptyDir = 0;
    for (const auto& moment : counts) {
      for (int when = 1; when <= moment.second; ++when) {
        SCOPED_TRACE("SIGKILL at " + moment.first + " " + std::to_string(when));
        tree.reset(Fresh());
        const auto data = Snapshot(inst_ + "/Media");
        const auto accounts = Snapshot(inst_ + "/adm_b_db");
        std::vector<std::string> argv = StraceInject(moment.first, "KILL", when);
        for (const std::string& a : Args(purge)) argv.push_back(a);
        ChildResult r = RunProgram(argv);
        ASSERT_EQ(r.signal, SIGKILL) << r.out << r.err;
        ++tried;
        // The second run: the kit's image, since the installed one may be
        // gone already.
        std::vector<std::string> again = {"--yes"};
        if (purge) again.push_back("--purge");
        ChildResult next =
            !PathExists(inst_) ? ChildResult() : tree->Run(again, "", UninstallerImage(GetParam()));
        if (!PathExists(inst_)) next.status = 0;
        EXPECT_TRUE(next.status == 0 || (next.status == 2 && Snapshot(inst_) == kept))
            << next.out << next.err;
        resumed += next.out.find("An earlier uninstall") != std::string::npos;
        const auto now = Snapshot(inst_);
        // A kill at the last rmdir, once the renamed manifest is gone, leaves
        // the empty directory, which the next run cannot tell from any other.
        if (purge && PathExists(inst_)) {
          ++emptyDir;
          EXPECT_EQ(moment.first, "rmdir");
          EXPECT_TRUE(now.empty());
        }
        for (const std::string& named : tree->Named()) {
          if (now.count(named) != 0 && kept.count(named) == 0) {
            ++leftNamed;
            ADD_FAILURE() << named << " is left\n" << next.out;
          }
        }
        EXPECT_EQ(now, kept) << next.out;
        const bool lost = !purge && (Snapshot(inst_ + "/Media") != data ||
                                     Snapshot(inst_ + "/adm_b_db") != accounts);
        dataLost += lost;
        EXPECT_FALSE(lost);
        const bool touched = Snapshot(tmp_.Sub("outside")) != outside;
        outsideTouched += touched;
        EXPECT_FALSE(touched);
      }
    }
    EXPECT_GE(tried, 8);
    std::string made;
    for (const auto& c : counts) made += " " + std::to_string(c.second) + " " + c.first;
    Note(GetParam() + (purge ? " --purge" : "") + ": the uninstall makes" + made + "; " +
         std::to_string(tried) + " moments tried, " + std::to_string(resumed) +
         " next runs finished a begun uninstall; " + std::to_string(leftNamed) +
         " unchanged entries of the manifest left, " + std::to_string(dataLost) +
         " data entries lost, " + std::to_string(outsideTouched) + " runs touched the outside" +
         (purge ? ", " + std::to_string(emptyDir) + " left the emptied install directory" : ""));
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, UninstallerFaultTest, ::testing::ValuesIn(UninstallerCpus()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace orvex_test
