// Signed packages: "ovpack build --sign" and "ovpack sign" give the same
// bytes, which the standard minisign verifies from the .minisig beside the
// package; "ovpack verify --key" tells a package signed by the key, an
// unsigned one, one signed by another key and a damaged one apart, for a
// changed bit in each piece; "ovpack info" names the signer's key id; and
// "ovpack sign" refuses what it cannot sign, changing nothing.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/LauncherRecord.h"
#include "package/PackageFormat.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ImmutableFiles.h"
#include "tests/support/PackageKit.h"
#include "tests/support/TempDir.h"
#include "tools/ovpack/MinisignKey.h"
#include "tools/ovpack/OvpackStatus.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::Joined;
using orvex_test::MakeDirs;
using orvex_test::Ovpack;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::RunOptions;
using orvex_test::RunProgram;
using orvex_test::TempDir;
using orvex_test::WriteFile;

// The key id a public key file's comment names.
std::string KeyIdOf(const std::string& pubPath) {
  const std::string text = ReadFile(pubPath);
  const size_t at = text.find("public key ");
  return at == std::string::npos ? "" : text.substr(at + 11, text.find('\n') - (at + 11));
}

class PackageSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = tmp_.Sub("tree");
    orvex_test::MakeRecordingTree(tree_);
    MakeDirs(tree_ + "/Lib");
    WriteFile(tmp_.Sub("help.txt"), "Signed Test's own options.\n");
    WriteFile(tree_ + "/Lib/data.bin", std::string(300000, 'd'));
    for (const char* name : {"a", "b"}) {
      ChildResult r = Ovpack({"keygen", "-o", tmp_.Sub(name), "--unencrypted"});
      ASSERT_EQ(0, r.status) << r.err;
    }
    MakeDirs(tmp_.Sub("built"));
    MakeDirs(tmp_.Sub("plain"));
    signed_ = tmp_.Sub("built/pkg.run");
    unsigned_ = tmp_.Sub("plain/pkg.run");
    Build({"--sign", tmp_.Sub("a.key")}, signed_);
    Build({}, unsigned_);
  }

  void Build(const std::vector<std::string>& extra, const std::string& out) {
    std::vector<std::string> args = {"build", "-q", "--payload", tree_, "--tag", "bz2"};
    // Product texts too, so that every piece is there.
    args.insert(args.end(), {"--product-name", "Signed Test", "--product-version", "1.2",
                             "--help-file", tmp_.Sub("help.txt")});
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-o", out});
    ChildResult r = Ovpack(args);
    ASSERT_EQ(0, r.status) << Joined(args) << r.err;
  }

  TempDir tmp_{"package-sign"};
  std::string tree_;
  std::string signed_;
  std::string unsigned_;
};

// The same tree and key give the same bytes, signed while built or after;
// minisign verifies both with the public key alone.
TEST_F(PackageSignTest, BuildSignAndSignGiveTheSameBytesThatMinisignVerifies) {
  const std::string again = tmp_.Sub("again/pkg.run");
  MakeDirs(tmp_.Sub("again"));
  Build({"--sign", tmp_.Sub("a.key")}, again);
  EXPECT_EQ(ReadFile(signed_), ReadFile(again));
  EXPECT_EQ(ReadFile(signed_ + ".minisig"), ReadFile(again + ".minisig"));

  const std::string later = tmp_.Sub("later/pkg.run");
  MakeDirs(tmp_.Sub("later"));
  WriteFile(later, ReadFile(unsigned_), 0755);
  ChildResult r = Ovpack({"sign", "--key", tmp_.Sub("a.key"), later});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("signed by key " + KeyIdOf(tmp_.Sub("a.pub")))) << r.out;
  EXPECT_EQ(ReadFile(signed_), ReadFile(later));
  EXPECT_EQ(ReadFile(signed_ + ".minisig"), ReadFile(later + ".minisig"));
  // Only the signature slot differs from the unsigned package.
  const std::string plain = ReadFile(unsigned_);
  const std::string sig = ReadFile(signed_);
  ASSERT_EQ(plain.size(), sig.size());
  const orvex_test::PackageRecord rec = orvex_test::ReadPackageRecord(signed_);
  const size_t nSlot = static_cast<size_t>(rec.nOffset) + kSignedRecordSize;
  EXPECT_EQ(plain.substr(0, nSlot), sig.substr(0, nSlot));
  EXPECT_EQ(plain.substr(nSlot + kLauncherSignatureSize),
            sig.substr(nSlot + kLauncherSignatureSize));
  EXPECT_NE(plain.substr(nSlot, kLauncherSignatureSize), sig.substr(nSlot, kLauncherSignatureSize));

  for (const std::string& pkg : {signed_, later}) {
    r = RunProgram({"minisign", "-Vm", pkg, "-p", tmp_.Sub("a.pub")});
    EXPECT_EQ(0, r.status) << pkg << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("file:pkg.run\tarchive-sha256:")) << r.out;
    r = RunProgram({"minisign", "-Vm", pkg, "-p", tmp_.Sub("b.pub")});
    EXPECT_NE(0, r.status) << pkg;
  }
  // The signed package still runs as any package.
  const std::string run = tmp_.Sub("run");
  MakeDirs(run);
  RunOptions opts;
  opts.cwd = run;
  r = RunProgram({signed_}, opts);
  EXPECT_NE(std::string::npos, r.out.find("STAGE2")) << r.out << r.err;
}

// verify --key: the documented status and message for each case, a changed
// bit in every piece among them. Each piece's bit lies in its middle.
TEST_F(PackageSignTest, VerifyWithKeyTellsEachCaseApart) {
  const orvex_test::PackageRecord rec = orvex_test::ReadPackageRecord(signed_);
  ASSERT_EQ(PackageFormat::kFilledRecord, rec.nState);
  const PackageLayout& l = rec.layout;
  const long long nFile = static_cast<long long>(ReadFile(signed_).size());
  const long long nArchiveAt = nFile - l.nArchiveSize;
  const long long nImageAt = nArchiveAt - l.nDecompressorSize;
  const long long nTableAt = nImageAt - l.nTableSize;
  const long long nTextsAt = nTableAt - l.nTextsSize;
  const long long nRecord = rec.nOffset;
  const long long nSlot = nRecord + static_cast<long long>(kSignedRecordSize);
  ASSERT_GT(l.nDecompressorSize, 0);
  ASSERT_GT(l.nTableSize, 0);
  ASSERT_GT(l.nTextsSize, 0);
  const std::string idA = KeyIdOf(tmp_.Sub("a.pub"));
  const std::string idB = KeyIdOf(tmp_.Sub("b.pub"));
  struct {
    const char* szCase;
    const std::string* pPackage;
    long long nFlipAt;  // -1: none
    const char* szKey;
    int nStatus;
    std::string message;  // in standard output for 0, else in standard error
  } const kCases[] = {
      {"signed by the key", &signed_, -1, "a.pub", 0, ": intact, signed by key " + idA},
      {"not signed", &unsigned_, -1, "a.pub", 4, "is not signed"},
      {"signed by another key", &signed_, -1, "b.pub", 5,
       "is signed by key " + idA + ", not by key " + idB},
      {"launcher", &signed_, nRecord / 2, "a.pub", 3, "is damaged"},
      {"launcher, unsigned", &unsigned_, nRecord / 2, "a.pub", 3, "is damaged"},
      {"record", &signed_, nRecord + 100, "a.pub", 3, "damaged"},
      {"product texts", &signed_, nTextsAt + l.nTextsSize / 2, "a.pub", 3, "is damaged"},
      {"piece table", &signed_, nTableAt + l.nTableSize / 2, "a.pub", 3, "is damaged"},
      {"decompressor image", &signed_, nImageAt + l.nDecompressorSize / 2, "a.pub", 3,
       "is damaged"},
      {"archive", &signed_, nArchiveAt + l.nArchiveSize / 2, "a.pub", 3, "is damaged"},
      {"signature", &signed_, nSlot + 10 + 32, "a.pub", 3,
       "is damaged: its signature does not match its record"},
      {"trusted comment", &signed_, nSlot + 74 + 3, "a.pub", 3,
       "is damaged: its signature does not match its record"},
      {"comment signature", &signed_, nSlot + 586 + 5, "a.pub", 3,
       "is damaged: its signature does not match its record"},
      {"key id in the slot", &signed_, nSlot + 2, "a.pub", 5, "is signed by key "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szCase);
    std::string bytes = ReadFile(*c.pPackage);
    if (c.nFlipAt >= 0) bytes[static_cast<size_t>(c.nFlipAt)] ^= 0x10;
    const std::string pkg = tmp_.Sub("case.run");
    WriteFile(pkg, bytes, 0755);
    ChildResult r = Ovpack({"verify", "--key", tmp_.Sub(c.szKey), pkg});
    EXPECT_EQ(c.nStatus, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, (c.nStatus == 0 ? r.out : r.err).find(c.message))
        << r.out << r.err;
    // Without a key the signature is no concern of verify.
    r = Ovpack({"verify", pkg});
    const bool bInSlot =
        c.nFlipAt >= nSlot && c.nFlipAt < nSlot + static_cast<long long>(kLauncherSignatureSize);
    const bool bPieceChanged = c.nFlipAt >= 0 && !bInSlot;
    EXPECT_EQ(bPieceChanged ? 3 : 0, r.status) << r.out << r.err;
  }
}

// info names the signer's key id without checking it.
TEST_F(PackageSignTest, InfoNamesTheSigner) {
  ChildResult r = Ovpack({"info", signed_});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("Signed by:             key " + KeyIdOf(tmp_.Sub("a.pub"))))
      << r.out;
  r = Ovpack({"info", unsigned_});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Signed by:             nobody (not signed)")) << r.out;
}

// An encrypted key signs with its password from the environment or a
// descriptor; what sign refuses leaves the package as it was and writes no
// .minisig.
TEST_F(PackageSignTest, SignRefusesWhatItCannotSign) {
  // A cheap encrypted key (the file says its scrypt limits).
  MinisignKey key;
  ASSERT_EQ(kOvpackOk, key.Generate());
  std::string text;
  ASSERT_EQ(kOvpackOk,
            key.SecretKeyText("pw", 2, text,
                              crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE, 8u << 20));
  WriteFile(tmp_.Sub("e.key"), text, 0600);
  WriteFile(tmp_.Sub("e.pub"), key.PublicKeyText());

  // A package of record version 2: launcher, image and archive.
  const std::string oldBytes = orvex_test::OlderRecordPackage(unsigned_, 2);
  ASSERT_FALSE(oldBytes.empty());
  WriteFile(tmp_.Sub("old.run"), oldBytes, 0755);
  ChildResult v = Ovpack({"verify", "--key", tmp_.Sub("a.pub"), tmp_.Sub("old.run")});
  EXPECT_EQ(4, v.status) << v.err;
  EXPECT_NE(std::string::npos, v.err.find("is not signed: an older ovpack made it")) << v.err;
  std::string damaged = ReadFile(unsigned_);
  damaged[damaged.size() - 1000] ^= 1;
  WriteFile(tmp_.Sub("damaged.run"), damaged, 0755);
  WriteFile(tmp_.Sub("text.run"), "no package\n");

  RunOptions envRight;
  envRight.env = {{"OVPACK_KEY_PASSWORD", "pw"}};
  RunOptions envWrong;
  envWrong.env = {{"OVPACK_KEY_PASSWORD", "wrong"}};
  RunOptions fdRight;
  fdRight.input = "pw\n";
  struct {
    const char* szCase;
    std::string package;
    std::vector<std::string> args;
    const RunOptions* pOpts;
    int nStatus;
    const char* szMessage;
  } const kCases[] = {
      {"password from the environment",
       "env.run",
       {"--key", tmp_.Sub("e.key")},
       &envRight,
       0,
       "signed by key"},
      {"password from a descriptor",
       "fd.run",
       {"--key", tmp_.Sub("e.key"), "--password-fd", "0"},
       &fdRight,
       0,
       "signed by key"},
      {"wrong password", "wrong.run", {"--key", tmp_.Sub("e.key")}, &envWrong, 1, "wrong password"},
      {"older record",
       "old.run",
       {"--key", tmp_.Sub("a.key")},
       nullptr,
       1,
       "rebuild it with this one"},
      {"damaged", "damaged.run", {"--key", tmp_.Sub("a.key")}, nullptr, 3, "is damaged"},
      {"no package",
       "text.run",
       {"--key", tmp_.Sub("a.key")},
       nullptr,
       3,
       "is not an Orvex installer package"},
      {"public key for secret",
       "pub.run",
       {"--key", tmp_.Sub("a.pub")},
       nullptr,
       1,
       "is not a minisign secret key"},
      {"no key", "nokey.run", {}, nullptr, 2, "--key KEYFILE is required"},
      {"password on the command line",
       "cl.run",
       {"--key", tmp_.Sub("e.key"), "--password", "pw"},
       nullptr,
       2,
       "unknown argument --password"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szCase);
    const std::string pkg = tmp_.Sub(c.package);
    if (!PathExists(pkg)) WriteFile(pkg, ReadFile(unsigned_), 0755);
    const std::string before = ReadFile(pkg);
    std::vector<std::string> args = {"sign"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(pkg);
    ChildResult r = Ovpack(args, c.pOpts != nullptr ? *c.pOpts : RunOptions());
    EXPECT_EQ(c.nStatus, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, (c.nStatus == 0 ? r.out : r.err).find(c.szMessage))
        << r.out << r.err;
    if (c.nStatus == 0) {
      r = Ovpack({"verify", "--key", tmp_.Sub("e.pub"), pkg});
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ(0, RunProgram({"minisign", "-Vm", pkg, "-p", tmp_.Sub("e.pub")}).status);
    } else {
      EXPECT_EQ(before, ReadFile(pkg));
      EXPECT_FALSE(PathExists(pkg + ".minisig"));
    }
  }
  // build --sign opens the key before it packs anything: a wrong password
  // leaves no output.
  const std::string out = tmp_.Sub("never.run");
  ChildResult r =
      Ovpack({"build", "--payload", tree_, "--tag", "bz2", "--sign", tmp_.Sub("e.key"), "-o", out},
             envWrong);
  EXPECT_EQ(1, r.status);
  EXPECT_FALSE(PathExists(out));
  EXPECT_FALSE(PathExists(out + ".minisig"));
  // A password descriptor without a key to open is a bad command line.
  r = Ovpack({"build", "--payload", tree_, "--tag", "bz2", "--password-fd", "0", "-o", out});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("--password-fd goes with --sign KEYFILE")) << r.err;
  EXPECT_FALSE(PathExists(out));
}

// A package whose .minisig cannot be written beside it (its directory
// immutable) is left as it was.
TEST_F(PackageSignTest, NoMinisigNoSignature) {
  const std::string why = orvex_test::ImmutableFiles::WhyNotIn(tmp_.path());
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string dir = tmp_.Sub("locked");
  MakeDirs(dir);
  const std::string pkg = dir + "/pkg.run";
  WriteFile(pkg, ReadFile(unsigned_), 0755);
  orvex_test::ImmutableFiles locked;
  ASSERT_TRUE(locked.Add(dir));
  ChildResult r = Ovpack({"sign", "--key", tmp_.Sub("a.key"), pkg});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find(dir)) << r.err;
  EXPECT_EQ(ReadFile(unsigned_), ReadFile(pkg));
  EXPECT_FALSE(PathExists(pkg + ".minisig"));
}

}  // namespace
