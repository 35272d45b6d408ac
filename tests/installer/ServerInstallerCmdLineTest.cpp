// The installer command line: arguments in, settings, messages (exact bytes,
// standard output or error) and exit statuses out. Every parse runs in a
// child whose current directory is a work directory "ovsetup", as the
// second stage's is, so that the process-ending cases clean up for real.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/installer/TestInstaller.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "version/PackageInfo.h"

namespace orvex_test {
namespace {

// Parse splits the child's output here: text before the mark came from the installer, text after
// it from Fields. If the mark is missing, ParseCmdLine never returned.
const char kFieldsMark[] = "\n#FIELDS ";
// Must match the format string in Fields byte for byte, names and order included, because With
// edits this text and the result is compared whole with what Fields prints. A setting added to one
// has to be added to the other and to the keys in With.
const char kDefaults[] =
    "silent=0 nonint=0 eula=0 path=(null) cfg=(null) user=(null) backup=1 debug=0 unsafe=0";
// Shown when the process ends and the install isn't silent. The tables expect it to be missing
// after "--silent 4838".
const char kCleanUp[] = "Cleaning up installation files...\nDone.\n\n";
// Expected to work wherever 4838 does: as the value of the silent option or of "-p", or alone as
// the first argument.
const char kPhrase[] = "G_ydgfdl_ggf_OIQP_pul_unam_Pgblr_lgmuwbx";

// Runs in the child, where the installer object lives, so the settings travel back to the test as
// text. An unset string appears as "(null)", which keeps it distinct from an empty one.
std::string Fields(const TestInstaller& inst) {
  char buf[4096];
  snprintf(buf, sizeof buf,
           "silent=%d nonint=%d eula=%d path=%s cfg=%s user=%s backup=%d debug=%d unsafe=%d",
           inst.m_bSilent, inst.m_bNonInteractive, inst.m_bAcceptedEULA,
           Text(inst.m_szInstallPath).c_str(), Text(inst.m_szInstallerConfigFile).c_str(),
           Text(inst.m_szAdminUserID).c_str(), inst.m_bBackupOldFiles, inst.m_bDebug,
           inst.m_bAllowUnsafeInstallDir);
  return buf;
}

// Begins with a line end but has none after it, so in the expected output the clean-up text
// follows "Installer" on the same line.
std::string Banner() { return std::string("\n") + PackageInfo::VersionString() + " Installer"; }

struct Parsed {
  int status;
  std::string out;  // what was shown, before the settings
  std::string err;
  std::string fields;  // "" when the parse ended the process
  bool work_dir_left;  // whether "ovsetup" was still there afterwards
};

class CmdLineTest : public ::testing::Test {
 protected:
  // The config files lie beside "ovsetup", not in it, because a relative "-cfg" name is looked up
  // one level above the current directory. DebugInstall=0 in inst.cfg shows which of "--debug" and
  // "-cfg" came last: the later one decides.
  CmdLineTest() {
    MakeDirs(tmp_.Sub("ovsetup"));
    WriteFile(tmp_.Sub("inst.cfg"), "DebugInstall=0\nAdminUserID=cfguser\n");
    WriteFile(tmp_.Sub("quiet.cfg"), "SilentInstall=1\n");
    WriteFile(tmp_.Sub("loud.cfg"), "SilentInstall=0\n");
  }

  // Parses "setup" followed by args in a fresh child with installer T.
  template <class T = TestInstaller>
  Parsed Parse(const std::vector<std::string>& args, bool null_console = false) {
    // Repeated for each parse, since an earlier one in the same test may have ended the process
    // and removed the directory.
    MakeDirs(tmp_.Sub("ovsetup"));
    // A decoy: if relative names were resolved in the work directory itself, "-cfg here.cfg" would
    // find this file and not fail.
    WriteFile(tmp_.Sub("ovsetup/here.cfg"), "AdminUserID=wrong\n");
    RunOptions opts;
    opts.cwd = tmp_.Sub("ovsetup");
    // The installer is built and run in the child because "--help", "--version" and a bad config
    // file end the process, which would otherwise take the test program with it.
    ChildResult r = RunInChild(
        [&args, null_console]() {
          std::vector<const char*> argv = {"setup"};
          for (const auto& a : args) argv.push_back(a.c_str());
          T inst;
          inst.Init();
          // Comes after Init, so that nothing Init sets can replace the null.
          if (null_console) inst.m_pConsoleUI = nullptr;
          inst.ParseCmdLine(static_cast<int>(argv.size()), argv.data());
          // Reached only if ParseCmdLine returns; this is what tells a parse that went on from one
          // that ended the process.
          printf("%s%s", kFieldsMark, Fields(inst).c_str());
        },
        opts);
    r.out = WithoutProgressDots(r.out);
    // Starts with the whole output and empty fields, which is the right result when there is no
    // mark. The directory is checked here, before a later Parse creates it again.
    Parsed p{r.status, r.out, r.err, "", PathExists(tmp_.Sub("ovsetup"))};
    size_t mark = r.out.find(kFieldsMark);
    if (mark != std::string::npos) {
      p.out = r.out.substr(0, mark);
      p.fields = r.out.substr(mark + strlen(kFieldsMark));
    }
    return p;
  }

  // kDefaults with some settings changed, as in "eula=1 path=/a b debug=1":
  // a change runs up to the blank before the next known name.
  static std::string With(const std::string& changes) {
    // Needs every name in kDefaults. With one left out, replacing the setting before it would run
    // on and swallow the missing one as well.
    static const char* const keys[] = {
        "silent=", "nonint=", "eula=", "path=", "cfg=", "user=", "backup=", "debug=", "unsafe="};
    // Positions in changes where a known name begins, either at the very start or after a blank.
    // For "path=/a b debug=1" they are 0 and 10; the "b" at 8 also follows a blank but matches no
    // name, so it stays part of the path.
    std::vector<size_t> starts;
    for (size_t i = 0; i < changes.size(); ++i) {
      if (i != 0 && changes[i - 1] != ' ') continue;
      for (const char* k : keys) {
        if (changes.compare(i, strlen(k), k) == 0) starts.push_back(i);
      }
    }
    std::string s = kDefaults;
    for (size_t n = 0; n < starts.size(); ++n) {
      // Stops short of the blank before the next name. In the example above the first change ends
      // at 9 and gives "path=/a b".
      size_t end = n + 1 < starts.size() ? starts[n + 1] - 1 : changes.size();
      std::string kv = changes.substr(starts[n], end - starts[n]);
      std::string key = kv.substr(0, kv.find('=') + 1);
      // The first setting has no blank before it, so it is compared at 0; the others are found by
      // blank plus name. For "eula=" in kDefaults the blank is at 17, so the setting starts at 18.
      size_t at = s.compare(0, key.size(), key) == 0 ? 0 : s.find(" " + key) + 1;
      size_t stop = s.size();
      // Finds the nearest name after this setting, so that a value with blanks is replaced whole.
      // For "eula=0" that is the blank at 24. A name not found gives npos, which is never below
      // stop, so the last setting runs to the end of the text.
      for (const char* k : keys) {
        size_t next = s.find(std::string(" ") + k, at);
        if (next < stop) stop = next;
      }
      s.replace(at, stop - at, kv);
    }
    return s;
  }

  // Initialised before the constructor body, which already writes files into it.
  TempDir tmp_{"cmdline"};
};

// Each row pins exact output and every setting, changed or not. The rows also fix which option
// consumes its neighbour: "-p" swallows the next argument even when it is a wrong value, while
// "--silent --debug" still turns debugging on, and "-d --nb" reports the missing name and still
// obeys "--nb". A config file that changes SilentInstall takes effect at once, so messages stop or
// start from that point in the line.
TEST_F(CmdLineTest, SettingsAndMessagesOfParsesThatGoOn) {
  const std::string abs_cfg = tmp_.Sub("inst.cfg");
  // An accepted silent install also implies the other two settings, and it suppresses the
  // "Option:" and "ERROR:" lines.
  const std::string accepted = "silent=1 nonint=1 eula=1";
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string fields;  // changes against the defaults
  } cases[] = {
      {{}, "", ""},
      {{"--silent", "4838"}, "", accepted},
      {{"-s", kPhrase}, "", accepted},
      {{"/s", "4838"}, "", accepted},
      {{"--silent", "4839"}, "", ""},
      {{"--silent", "4838x"}, "", ""},
      {{"--silent"}, "", ""},
      {{"--silent", "-v"}, "ERROR: unknown command-line option: -v\n", ""},
      {{"--silent", "--debug"}, "Option: debug\n", "debug=1"},
      {{"-p", "4838"}, "Option: non-interactive install\n", "nonint=1 eula=1"},
      {{"--progress-only", kPhrase}, "Option: non-interactive install\n", "nonint=1 eula=1"},
      {{"-p", "--debug"}, "", ""},
      {{"-p", "nope", "--nb"}, "Option: no-backup\n", "backup=0"},
      {{"-p"}, "", ""},
      {{"4838"}, "", "eula=1"},
      {{kPhrase, "--nb"}, "Option: no-backup\n", "eula=1 backup=0"},
      {{"--debug", "4838"}, "Option: debug\nERROR: unknown command-line option: 4838\n", "debug=1"},
      {{"word"}, "", ""},
      {{"--nb", "word"},
       "Option: no-backup\nERROR: unknown command-line option: word\n",
       "backup=0"},
      {{""}, "", ""},
      {{"/s", "word"}, "ERROR: unknown command-line option: word\n", ""},
      {{"-s", "word"}, "", ""},
      {{"-d", "/opt/my dir"}, "Option: install to directory /opt/my dir\n", "path=/opt/my dir"},
      {{"-d", "a", "--dest", "b", "-dest", "c", "--destination", "d"},
       "Option: install to directory a\nOption: install to directory b\n"
       "Option: install to directory c\nOption: install to directory d\n",
       "path=d"},
      {{"-d", "-nb"}, "Option: -d must take a filename!\nOption: no-backup\n", "backup=0"},
      {{"--dest"}, "Option: --dest must take a filename!\n", ""},
      {{"-cfg"}, "Option: -cfg must take a filename!\n", ""},
      {{"-cfg", "--debug"}, "Option: -cfg must take a filename!\nOption: debug\n", "debug=1"},
      {{"--no-backup"}, "Option: no-backup\n", "backup=0"},
      {{"--nb"}, "Option: no-backup\n", "backup=0"},
      {{"-nb"}, "Option: no-backup\n", "backup=0"},
      {{"--debug"}, "Option: debug\n", "debug=1"},
      {{"--unsafe-install-dir"},
       "Option: install into a directory that others can write\n",
       "unsafe=1"},
      {{"--silent", "4838", "--unsafe-install-dir"}, "", accepted + " unsafe=1"},
      // Taken as the value of "-p", it sets nothing.
      {{"-p", "--unsafe-install-dir"}, "", ""},
      {{"--unsafe-install-dir=1", "--unsafe-install", "-unsafe-install-dir"},
       "ERROR: unknown command-line option: --unsafe-install-dir=1\n"
       "ERROR: unknown command-line option: --unsafe-install\n"
       "ERROR: unknown command-line option: -unsafe-install-dir\n",
       ""},
      {{"-x", "--Debug", "--dest=/a", "-D", "--debug=1"},
       "ERROR: unknown command-line option: -x\nERROR: unknown command-line option: --Debug\n"
       "ERROR: unknown command-line option: --dest=/a\nERROR: unknown command-line option: -D\n"
       "ERROR: unknown command-line option: --debug=1\n",
       ""},
      {{"--silent", "4838", "--bogus", "-d", "--nb", "-d", "x"}, "", accepted + " path=x backup=0"},
      {{"-cfg", "inst.cfg"},
       "Option: read installer configuration from inst.cfg\n",
       "cfg=inst.cfg user=cfguser"},
      {{"-cfg", abs_cfg},
       "Option: read installer configuration from " + abs_cfg + "\n",
       "cfg=" + abs_cfg + " user=cfguser"},
      {{"--debug", "-cfg", "inst.cfg"},
       "Option: debug\nOption: read installer configuration from inst.cfg\n",
       "cfg=inst.cfg user=cfguser debug=0"},
      {{"-cfg", "inst.cfg", "--debug"},
       "Option: read installer configuration from inst.cfg\nOption: debug\n",
       "cfg=inst.cfg user=cfguser debug=1"},
      {{"-cfg", "quiet.cfg", "--bogus", "-d"},
       "Option: read installer configuration from quiet.cfg\n",
       "silent=1 cfg=quiet.cfg"},
      {{"--silent", "4838", "-cfg", "loud.cfg", "--debug"},
       "Option: debug\n",
       "nonint=1 eula=1 cfg=loud.cfg debug=1"},
  };
  for (const auto& c : cases) {
    // Brackets keep an empty argument, or one with a blank in it, recognisable in a failure
    // message.
    std::string line;
    for (const auto& a : c.args) line += " [" + a + "]";
    Parsed p = Parse(c.args);
    EXPECT_EQ(0, p.status) << line << "\n" << p.err;
    EXPECT_EQ(c.out, p.out) << line;
    EXPECT_EQ("", p.err) << line;
    EXPECT_EQ(With(c.fields), p.fields) << line;
  }
}

// Silence hides the clean-up text but neither the banner nor the usage, and the work directory
// must be gone in every case.
TEST_F(CmdLineTest, VersionAndHelpEndTheProcessAfterCleaningUp) {
  // Expected on standard error, apart from the clean-up text, which goes to standard output.
  const std::string usage = "Usage: installer [options]\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--version"}, Banner() + kCleanUp, ""},
      {{"-v"}, Banner() + kCleanUp, ""},
      {{"--bogus", "-d", "-v"}, Banner() + kCleanUp, ""},  // before pass 2 says anything
      {{"--silent", "4838", "-v"}, Banner(), ""},
      {{"--help"}, kCleanUp, usage},
      {{"-h"}, kCleanUp, usage},
      {{"/?"}, kCleanUp, usage},
      {{"--silent", "4838", "--help"}, "", usage},
      {{"-h", "-v"}, kCleanUp, usage},  // the first in line wins
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " [" + a + "]";
    Parsed p = Parse(c.args);
    EXPECT_EQ(0, p.status) << line;
    EXPECT_EQ(c.out, p.out) << line;
    EXPECT_EQ(c.err, p.err) << line;
    // Empty fields show that the parse did not return after printing its answer.
    EXPECT_EQ("", p.fields) << line;
    EXPECT_FALSE(p.work_dir_left) << line;
  }
}

TEST_F(CmdLineTest, UnreadableConfigFileEndsWithMinusOne) {
  const std::string too_long(1030, 'n');
  ASSERT_EQ(0, mkfifo(tmp_.Sub("fifo.cfg").c_str(), 0600));
  MakeDirs(tmp_.Sub("dir.cfg"));
  const auto unreadable = [](const std::string& name, const std::string& why) {
    return "Option: read installer configuration from " + name +
           "\nERROR: Unable to read installer config file " + name + " (" + why + ")\n" + kCleanUp;
  };
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-cfg", "missing.cfg"},
       "Option: read installer configuration from missing.cfg\n"
       "ERROR: Unable to read installer config file missing.cfg (No such file or directory)\n" +
           std::string(kCleanUp)},
      // A relative name is looked up beside the work directory, not in it.
      {{"-cfg", "here.cfg"},
       "Option: read installer configuration from here.cfg\n"
       "ERROR: Unable to read installer config file here.cfg (No such file or directory)\n" +
           std::string(kCleanUp)},
      {{"-cfg", "/nonexistent/x.cfg"},
       "Option: read installer configuration from /nonexistent/x.cfg\n"
       "ERROR: Unable to read installer config file /nonexistent/x.cfg (No such file or "
       "directory)\n" +
           std::string(kCleanUp)},
      {{"-cfg", too_long},
       "Option: read installer configuration from " + too_long +
           "\nERROR: Unable to read installer config file " + too_long + " (File name too long)\n" +
           kCleanUp},
      // Named in a silent run too: the status alone would not say why.
      {{"--silent", "4838", "-cfg", "missing.cfg"},
       "ERROR: Unable to read installer config file missing.cfg (No such file or directory)\n"},
      // Only a regular file is a config file.
      {{"-cfg", "dir.cfg"}, unreadable("dir.cfg", "Is a directory")},
      {{"-cfg", ""}, unreadable("", "No such file or directory")},
      {{"-cfg", "/dev/zero"}, unreadable("/dev/zero", "Invalid argument")},
      {{"-cfg", "fifo.cfg"}, unreadable("fifo.cfg", "Invalid argument")},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    EXPECT_EQ(255, p.status) << c.args[1];
    EXPECT_EQ(c.out, p.out) << c.args[1];
    EXPECT_EQ("", p.err);
    EXPECT_EQ("", p.fields);
    EXPECT_FALSE(p.work_dir_left);
  }
}

TEST_F(CmdLineTest, NullConsoleShowsNothingButStillSetsAndEnds) {
  // "-d" finds an option where its name should be, so the path stays unset and "--nb" still
  // counts.
  Parsed p = Parse({"-d", "--nb", "--bogus", "--unsafe-install-dir", "-p", "4838"}, true);
  EXPECT_EQ("", p.out);
  EXPECT_EQ(With("nonint=1 eula=1 backup=0 unsafe=1"), p.fields);
  // Without a console even the usage text on standard error is gone, yet the process still ends
  // with status 0.
  p = Parse({"--help"}, true);
  EXPECT_EQ(0, p.status);
  EXPECT_EQ("", p.out);
  EXPECT_EQ("", p.err);
}

// Replaces the reading: ParseCmdLine must reach it through the object, with
// a relative name behind "../" and an absolute one unchanged.
class RecordingDefaultsInstaller : public TestInstaller {
 public:
  // Returns 0, as for a file that was read, so the parse goes on. It stores nothing, which leaves
  // the config name as the only changed setting.
  int ReadInstallerDefaults(const char* szPath) override {
    printf("<read %s>", szPath);
    return 0;
  }
};

TEST_F(CmdLineTest, ConfigFileIsReadThroughTheOverriddenReader) {
  // Two "-cfg" options in one line: both files are read, in order, and the setting keeps the last
  // name.
  Parsed p = Parse<RecordingDefaultsInstaller>({"-cfg", "rel.cfg", "-cfg", "/abs/x.cfg"});
  EXPECT_EQ(
      "Option: read installer configuration from rel.cfg\n<read ../rel.cfg>"
      "Option: read installer configuration from /abs/x.cfg\n<read /abs/x.cfg>",
      p.out);
  EXPECT_EQ(With("cfg=/abs/x.cfg"), p.fields);
}

// Replaces the exit: ParseCmdLine must end through the object's own
// CleanUpAndExit, with the status and the console it owns.
class RecordingExitInstaller : public TestInstaller {
 public:
  [[noreturn]] void CleanUpAndExit(int nStatus, ConsoleUI* pUI) override {
    printf("<exit %d %s>", nStatus, pUI == m_pConsoleUI ? "own-ui" : "other-ui");
    // _exit does not flush stdio buffers, so without this the text printed above could be lost.
    fflush(stdout);
    // A status that neither a normal end (0) nor a failed one (255) gives, so it proves that this
    // override ran.
    _exit(42);
  }
};

TEST_F(CmdLineTest, EndsThroughTheOverriddenCleanUpAndExit) {
  Parsed p = Parse<RecordingExitInstaller>({"-v"});
  EXPECT_EQ(42, p.status);
  EXPECT_EQ(Banner() + "<exit 0 own-ui>", p.out);
  // The override removes nothing, so the directory survives; were it gone, clean-up would have
  // happened outside CleanUpAndExit.
  EXPECT_TRUE(p.work_dir_left);
  p = Parse<RecordingExitInstaller>({"-cfg", "missing.cfg"});
  EXPECT_EQ(42, p.status);
  // The override sees the status as the int -1, before an exit cuts it to 255. The option and
  // error messages come first in the output, hence a search and not a comparison.
  EXPECT_NE(std::string::npos, p.out.find("<exit -1 own-ui>"));
}

// Replaces the parse with the framework's signature, taking an option of
// its own and handing the rest on; a caller holding the base class reaches
// it.
class OwnOptionInstaller : public TestInstaller {
 public:
  // The loop starts at 0, so the program name is handed on and the framework's parse finds its
  // arguments at the usual places.
  void ParseCmdLine(int argc, const char** argv) override {
    std::vector<const char*> rest;
    for (int i = 0; i < argc; ++i) {
      if (strcmp(argv[i], "--own") == 0) {
        own_ = 1;
      } else {
        rest.push_back(argv[i]);
      }
    }
    // The qualified name is essential: a plain ParseCmdLine call would dispatch back to this
    // override and recurse without end. The array has no closing null, so the count alone bounds
    // it.
    ServerInstaller::ParseCmdLine(static_cast<int>(rest.size()), rest.data());
  }
  int own_ = 0;
};

TEST(CmdLineOverrideTest, ADerivedParseReplacesTheFrameworksOwn) {
  ChildResult r = RunInChild([]() {
    OwnOptionInstaller inst;
    inst.Init();
    // Calling through the base reference makes this a test of virtual dispatch; if the base
    // version ran directly, own_ would stay 0.
    ServerInstaller& base = inst;
    const char* argv[] = {"setup", "--own", "--nb", nullptr};
    base.ParseCmdLine(3, argv);
    printf("own=%d backup=%d", inst.own_, inst.m_bBackupOldFiles);
  });
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("Option: no-backup\nown=1 backup=0", r.out);
}

TEST(CmdLineCountTest, ZeroCountReadsNothing) {
  TestInstaller inst;
  inst.Init();
  // The null array makes any access to an argument, even the program name, a null dereference. No
  // child is needed, as the parse is expected to return.
  inst.ParseCmdLine(0, nullptr);
  EXPECT_EQ(0, inst.m_bAcceptedEULA);
}

}  // namespace
}  // namespace orvex_test
