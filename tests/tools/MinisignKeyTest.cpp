// Signing keys in minisign's formats: keys made by "ovpack keygen" work with
// the standard minisign, keys made by "minisign -G" work with ovpack's code,
// the password comes from a descriptor, the environment or the terminal
// (echo off) and never from the command line, and damaged key files are
// refused with a message saying so.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/PackageKit.h"
#include "tests/support/PtySession.h"
#include "tests/support/TempDir.h"
#include "tools/ovpack/KeyPassword.h"
#include "tools/ovpack/MinisignKey.h"
#include "tools/ovpack/MinisignSignature.h"
#include "tools/ovpack/OvpackStatus.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::Joined;
using orvex_test::Ovpack;
using orvex_test::PathExists;
using orvex_test::PtySession;
using orvex_test::ReadFile;
using orvex_test::RunOptions;
using orvex_test::RunProgram;
using orvex_test::TempDir;
using orvex_test::WriteFile;

// Cheap scrypt limits for the keys of the password tests; keys made with
// them open as any other (the file says its limits).
const unsigned long long kCheapOps = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE;
const size_t kCheapMem = 8u << 20;

// The binary part (second line, base64) of a key or signature file.
std::string Decoded(const std::string& path, size_t nLine = 1) {
  const std::string text = ReadFile(path);
  size_t at = 0;
  for (size_t i = 0; i < nLine; ++i) at = text.find('\n', at) + 1;
  const std::string b64 = text.substr(at, text.find('\n', at) - at);
  std::string bin(b64.size(), '\0');
  size_t n = 0;
  EXPECT_EQ(0, sodium_base642bin(reinterpret_cast<unsigned char*>(&bin[0]), bin.size(), b64.data(),
                                 b64.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL))
      << path;
  bin.resize(n);
  return bin;
}

// Writes password and a newline into a pipe and gives the password its
// reading end.
void FeedPassword(KeyPassword& password, const std::string& text, int& fdToClose) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const std::string line = text + "\n";
  ASSERT_EQ(static_cast<ssize_t>(line.size()), write(fds[1], line.data(), line.size()));
  close(fds[1]);
  password.SetFd(fds[0]);
  fdToClose = fds[0];
}

// Signs file with the secret key at keyPath through ovpack's code, writing
// file + ".minisig". Returns the key id.
std::string SignInProcess(const std::string& keyPath, const std::string& pw,
                          const std::string& file) {
  KeyPassword password;
  int fd = -1;
  FeedPassword(password, pw, fd);
  MinisignKey key;
  EXPECT_EQ(kOvpackOk, key.ReadSecret(keyPath, password)) << keyPath;
  close(fd);
  const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  EXPECT_EQ(kOvpackOk,
            MinisignSignature::Make(key, in, file, "a test signature", "file:" + file, text));
  close(in);
  WriteFile(file + ".minisig", text);
  return key.KeyIdText();
}

class MinisignKeyTest : public ::testing::Test {
 protected:
  // Makes a key pair through MinisignKey, its secret key encrypted with pw
  // (cheap limits) or not (pw empty). Returns the key id.
  std::string MakeKey(const std::string& name, const std::string& pw) {
    MinisignKey key;
    EXPECT_EQ(kOvpackOk, key.Generate());
    std::string text;
    EXPECT_EQ(kOvpackOk, key.SecretKeyText(pw.empty() ? nullptr : pw.data(), pw.size(), text,
                                           kCheapOps, kCheapMem));
    WriteFile(tmp_.Sub(name + ".key"), text, 0600);
    WriteFile(tmp_.Sub(name + ".pub"), key.PublicKeyText());
    return key.KeyIdText();
  }

  // minisign -Vm file -p pub: its status and output.
  ChildResult MinisignVerify(const std::string& file, const std::string& pub) {
    return RunProgram({"minisign", "-V", "-m", file, "-p", pub});
  }

  TempDir tmp_{"minisign-key"};
};

// Both ways, encrypted with minisign's own limits and not: a key of either
// tool signs, the other tool verifies; the key ids agree.
TEST_F(MinisignKeyTest, KeysOfEitherToolWorkWithTheOther) {
  const std::string data = tmp_.Sub("data.bin");
  WriteFile(data, std::string(100000, 'x') + "end\n");
  struct {
    const char* szName;
    bool bOvpackMakes;
    const char* szPassword;  // "" for an unencrypted key
  } const kCases[] = {
      {"ovpack-plain", true, ""},
      {"ovpack-encrypted", true, "a long pass phrase"},
      {"minisign-plain", false, ""},
      {"minisign-encrypted", false, "another pass phrase"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szName);
    const std::string name = tmp_.Sub(c.szName);
    const std::string pw = c.szPassword;
    RunOptions withPassword;
    withPassword.input = pw + "\n" + pw + "\n";
    if (c.bOvpackMakes) {
      std::vector<std::string> args = {"keygen", "-o", name};
      if (pw.empty()) {
        args.push_back("--unencrypted");
      } else {
        args.insert(args.end(), {"--password-fd", "0"});
      }
      ChildResult r = Ovpack(args, withPassword);
      ASSERT_EQ(0, r.status) << r.err;
      struct stat st;
      ASSERT_EQ(0, stat((name + ".key").c_str(), &st));
      EXPECT_EQ(0600u, st.st_mode & 0777);
      const std::string pub = ReadFile(name + ".pub");
      const size_t nIdAt = pub.find("key ") + 4;
      EXPECT_NE(std::string::npos,
                r.out.find("Key id " + pub.substr(nIdAt, pub.find('\n') - nIdAt) + ":"))
          << r.out;
      if (!pw.empty()) {
        // minisign's own scrypt limits, as the file records them.
        const std::string sk = Decoded(name + ".key");
        uint64_t nOps = 0, nMem = 0;
        memcpy(&nOps, sk.data() + 38, 8);
        memcpy(&nMem, sk.data() + 46, 8);
        EXPECT_EQ(MinisignKey::kScryptOpsLimit, nOps);
        EXPECT_EQ(MinisignKey::kScryptMemLimit, nMem);
        EXPECT_EQ(std::string::npos, ReadFile(name + ".key").find(pw));
      }
      std::vector<std::string> sign = {"minisign", "-S", "-s", name + ".key", "-m", data};
      if (pw.empty()) sign.push_back("-W");
      r = RunProgram(sign, withPassword);
      ASSERT_EQ(0, r.status) << r.out << r.err;
    } else {
      std::vector<std::string> gen = {"minisign", "-G", "-p", name + ".pub", "-s", name + ".key"};
      if (pw.empty()) gen.push_back("-W");
      ChildResult r = RunProgram(gen, withPassword);
      ASSERT_EQ(0, r.status) << r.out << r.err;
      const std::string id = SignInProcess(name + ".key", pw, data);
      EXPECT_NE(std::string::npos, ReadFile(name + ".pub").find("public key " + id + "\n"));
    }
    ChildResult v = MinisignVerify(data, name + ".pub");
    EXPECT_EQ(0, v.status) << v.out << v.err;
    EXPECT_NE(std::string::npos, v.out.find("Signature and comment signature verified")) << v.out;
  }
}

// Where the password comes from: a descriptor, the environment variable,
// the terminal; the wrong one is told apart from a damaged file.
TEST_F(MinisignKeyTest, PasswordFromDescriptorOrEnvironment) {
  MakeKey("k", "right");
  const std::string data = tmp_.Sub("data");
  WriteFile(data, "data\n");
  struct {
    const char* szCase;
    const char* szPassword;
    bool bOk;
  } const kCases[] = {
      {"right", "right", true},
      {"wrong", "wrong", false},
      {"empty", "", false},
      {"longer", "right2", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szCase);
    ChildResult r = orvex_test::RunInChild([&] {
      KeyPassword password;
      int fd = -1;
      FeedPassword(password, c.szPassword, fd);
      MinisignKey key;
      _exit(key.ReadSecret(tmp_.Sub("k.key"), password));
    });
    EXPECT_EQ(c.bOk ? 0 : 1, r.status) << r.err;
    if (!c.bOk) {
      EXPECT_NE(std::string::npos, r.err.find("wrong password")) << r.err;
    }
  }
  // The environment's copy is moved out, so that no child sees it (in a
  // child: the value stays for the process's life).
  ChildResult r = orvex_test::RunInChild([&] {
    setenv(KeyPassword::kEnvironmentVariable, "right", 1);
    KeyPassword::TakeEnvironment();
    if (getenv(KeyPassword::kEnvironmentVariable) != nullptr) _exit(9);
    KeyPassword fromEnv;
    MinisignKey key;
    _exit(key.ReadSecret(tmp_.Sub("k.key"), fromEnv));
  });
  EXPECT_EQ(0, r.status) << r.err;
}

// keygen asks the password twice on the terminal and refuses two that
// differ; a key's password is asked with echo off, the modes restored. With no
// terminal and no other source, ovpack says where a password may come from.
TEST_F(MinisignKeyTest, PasswordFromTheTerminalIsNotEchoed) {
  {
    std::unique_ptr<PtySession> pty =
        PtySession::Spawn({ORVEX_OVPACK, "keygen", "-o", tmp_.Sub("u")});
    ASSERT_NE(nullptr, pty);
    ASSERT_TRUE(pty->WaitFor("Password for the new key"));
    ASSERT_TRUE(pty->Send("one\r"));
    ASSERT_TRUE(pty->WaitFor("Again: "));
    ASSERT_TRUE(pty->Send("two\r"));
    EXPECT_EQ(1, pty->Wait());
    EXPECT_NE(std::string::npos, pty->Output().find("the two passwords differ")) << pty->Output();
    EXPECT_FALSE(PathExists(tmp_.Sub("u.key")));
    EXPECT_FALSE(PathExists(tmp_.Sub("u.pub")));
  }
  // A key opens with the password typed with echo off; the terminal's
  // modes come back.
  MakeKey("t", "typed secret");
  const std::string name = tmp_.Sub("t");
  std::unique_ptr<PtySession> pty = PtySession::SpawnFn([&] {
    KeyPassword password;
    MinisignKey key;
    _exit(key.ReadSecret(name + ".key", password));
  });
  ASSERT_NE(nullptr, pty);
  ASSERT_TRUE(pty->WaitFor("Password for " + name + ".key: ")) << pty->Output();
  EXPECT_EQ(0u, pty->Attrs().c_lflag & ECHO);
  ASSERT_TRUE(pty->Send("typed secret\r"));
  EXPECT_EQ(0, pty->Wait()) << pty->Output();
  EXPECT_EQ(std::string::npos, pty->Output().find("typed secret")) << pty->Output();
  EXPECT_NE(0u, pty->Attrs().c_lflag & ECHO);

  // No terminal (a new session), no descriptor, no variable.
  RunOptions opts;
  opts.env = {{KeyPassword::kEnvironmentVariable, "\x01"}};
  ChildResult r = RunProgram({"setsid", "-w", ORVEX_OVPACK, "keygen", "-o", tmp_.Sub("n")}, opts);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("give --password-fd N or set OVPACK_KEY_PASSWORD"))
      << r.err;
  EXPECT_FALSE(PathExists(tmp_.Sub("n.key")));
}

// keygen's refusals write nothing and keep what is there.
TEST_F(MinisignKeyTest, KeygenRefusals) {
  WriteFile(tmp_.Sub("old.pub"), "keep me\n");
  struct {
    std::vector<std::string> args;
    int nStatus;
    const char* szMessage;
  } const kCases[] = {
      {{"keygen", "-o", tmp_.Sub("old"), "--unencrypted"}, 1, "exists; ovpack does not overwrite"},
      {{"keygen", "--unencrypted"}, 2, "-o NAME is required"},
      {{"keygen", "-o", tmp_.Sub("new"), "--password-fd", "x"}, 2, "takes a descriptor number"},
      {{"keygen", "-o", tmp_.Sub("new"), "--password", "secret"}, 2, "unknown argument"},
      {{"keygen", "-o", tmp_.Sub("new"), "--password-fd", "0"}, 1, "the password is empty"},
      {{"keygen", "-o", tmp_.Sub("none/new"), "--unencrypted"}, 1, "cannot create"},
  };
  for (const auto& c : kCases) {
    ChildResult r = Ovpack(c.args);
    EXPECT_EQ(c.nStatus, r.status) << Joined(c.args) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.szMessage)) << Joined(c.args) << r.err;
    EXPECT_FALSE(PathExists(tmp_.Sub("new.key")));
    EXPECT_FALSE(PathExists(tmp_.Sub("new.pub")));
  }
  EXPECT_EQ("keep me\n", ReadFile(tmp_.Sub("old.pub")));
  EXPECT_FALSE(PathExists(tmp_.Sub("old.key")));
}

// Key files that are no keys, or damaged ones, are refused by name.
TEST_F(MinisignKeyTest, DamagedKeyFilesAreRefused) {
  MakeKey("k", "");
  const std::string pub = ReadFile(tmp_.Sub("k.pub"));
  const std::string sec = ReadFile(tmp_.Sub("k.key"));
  std::string flippedSecret = Decoded(tmp_.Sub("k.key"));
  flippedSecret[60] ^= 1;  // a byte of the secret key
  std::string b64(sodium_base64_ENCODED_LEN(flippedSecret.size(), sodium_base64_VARIANT_ORIGINAL),
                  '\0');
  sodium_bin2base64(&b64[0], b64.size(),
                    reinterpret_cast<const unsigned char*>(flippedSecret.data()),
                    flippedSecret.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(strlen(b64.c_str()));
  std::string otherAlgorithm = pub;
  otherAlgorithm[otherAlgorithm.find('\n') + 2] = 'X';  // "RW" -> "RX": not "Ed"
  struct {
    const char* szCase;
    bool bSecret;
    std::string text;
    const char* szMessage;
  } const kCases[] = {
      {"no comment line", false, pub.substr(pub.find('\n') + 1), "is not a minisign public key"},
      {"cut base64", false, pub.substr(0, pub.size() - 5) + "\n", "not the base64"},
      {"extra line", false, pub + "more\n", "is not a minisign public key"},
      {"secret for public", false, sec, "not the base64"},
      {"public for secret", true, pub, "not the base64"},
      {"another algorithm", false, otherAlgorithm, "another algorithm"},
      {"flipped secret byte", true, sec.substr(0, sec.find('\n') + 1) + b64 + "\n",
       "checksum does not match"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szCase);
    const std::string path = tmp_.Sub("bad");
    WriteFile(path, c.text);
    ChildResult r = orvex_test::RunInChild([&] {
      MinisignKey key;
      KeyPassword password;
      _exit(c.bSecret ? key.ReadSecret(path, password) : key.ReadPublic(path));
    });
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.szMessage)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(path)) << r.err;
  }
}

}  // namespace

namespace {

// The key id as minisign prints it: a little-endian number in upper-case
// hexadecimal, without leading zeros (the first from a "minisign -G" run).
TEST(MinisignKeyIdTest, IsShownAsMinisignShowsIt) {
  struct {
    uint8_t abId[8];
    const char* szText;
  } const kCases[] = {
      {{0xeb, 0xc4, 0x76, 0x2f, 0x48, 0x52, 0x20, 0xac}, "AC2052482F76C4EB"},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, "807060504030201"},
      {{0xff, 0, 0, 0, 0, 0, 0, 0}, "FF"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.szText, MinisignKey::KeyIdText(c.abId));
  }
}

}  // namespace
