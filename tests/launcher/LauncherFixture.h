// The fixture of the launcher's package tests: makes packages with ovpack
// from small trees and runs them in fresh directories under one temporary
// directory per test.
#ifndef TESTS_LAUNCHER_LAUNCHERFIXTURE_H_
#define TESTS_LAUNCHER_LAUNCHERFIXTURE_H_

#include <sys/types.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/OtherUser.h"
#include "tests/support/PackageKit.h"
#include "tests/support/TempDir.h"

namespace orvex_test {

// n bytes that no compressor shrinks, the same every time.
inline std::string Incompressible(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

class LauncherFixture : public ::testing::Test {
 protected:
  // Runs ovpack build with args and "-o <dir>/<name>"; fails the test when
  // it does not succeed. Returns the package's path.
  std::string Build(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> all = {"build"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("-o");
    all.push_back(tmp_.Sub(name));
    ChildResult r = Ovpack(all);
    EXPECT_EQ(0, r.status) << r.err;
    return tmp_.Sub(name);
  }

  // Puts a package together from the native template, the decompressor
  // image at decompressor ("" for none) and the archive file as they are,
  // for archives that ovpack build refuses. Returns the package's path.
  std::string Assemble(const std::string& archive, const std::string& tag,
                       const std::string& decompressor, const std::string& name) {
    EXPECT_TRUE(AssemblePackage(ORVEX_LAUNCHER_TEMPLATE,
                                decompressor.empty() ? "" : ReadFile(decompressor),
                                ReadFile(archive), tag, tmp_.Sub(name)));
    return tmp_.Sub(name);
  }

  // The recording tree, once per test.
  const std::string& Tree() {
    if (tree_.empty()) {
      tree_ = tmp_.Sub("tree");
      MakeRecordingTree(tree_);
    }
    return tree_;
  }

  // A fresh directory to run a package in.
  std::string RunDir(const std::string& name) {
    std::string dir = tmp_.Sub(name);
    MakeDirs(dir);
    return dir;
  }

  ChildResult Run(const std::string& package, const std::vector<std::string>& args,
                  const std::string& cwd) {
    std::vector<std::string> argv = {package};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.cwd = cwd;
    return RunProgram(argv, opts);
  }

  // Runs the package in cwd with args as user uid.
  ChildResult RunAs(uid_t uid, const std::string& package, const std::vector<std::string>& args,
                    const std::string& cwd) {
    std::vector<std::string> argv = {package};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.cwd = cwd;
    return RunInChild(
        [&]() {
          BecomeUser(uid);
          ExecArgv(argv);
        },
        opts);
  }

  int ArchiveSize(const std::string& package) { return ReadPackageRecord(package).nArchiveSize; }

  TempDir tmp_{"launcher"};
  std::string tree_;
};

}  // namespace orvex_test

#endif  // TESTS_LAUNCHER_LAUNCHERFIXTURE_H_
