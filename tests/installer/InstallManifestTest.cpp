// The manifest's reader and writer on real trees and texts: a tree with
// every kind of entry and awkward names is described, written, read back
// and found equal; texts that are not of the format are refused with the
// line that is wrong.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/InstallManifest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace orvex_test {
namespace {

TEST(InstallManifestTest, ATreeIsDescribedAndReadBackWhole) {
  TempDir dir("manifest");
  const std::string tree = dir.Sub("tree");
  MakeDirs(tree + "/Bin");
  MakeDirs(tree + "/Data/store");
  // The text is 10 bytes long, newline included, which is the size expected of this entry below.
  WriteFile(tree + "/Bin/server", "#!/bin/sh\n", 0750);
  WriteFile(tree + "/Bin/tab\there", "t", 0600);
  // A newline or a backslash in a name would break a format of one entry per line unless it is
  // escaped, so this name tests both at once.
  WriteFile(tree + "/Bin/line\nfeed\\slash", "n", 0644);
  WriteFile(tree + "/Data/store/x", "data", 0600);
  ASSERT_EQ(symlink("server", (tree + "/Bin/link").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0640), 0);
  WriteFile(tree + "/skip.me", "not listed");

  InstallManifest m;
  m.m_szProduct = "Product with = and spaces";
  m.m_szVersion = "1.2.3.4";
  // Two names differ only in case, so the lookup of HTTPPORT below shows both that case is ignored
  // and that the last value is taken. The value with its own equals sign must be split at the
  // first one only.
  m.m_settings = {{"HTTPPort", "8080"}, {"AdminRealm", "a=b c"}, {"httpport", "9090"}};
  // Arguments are separated by tabs in the text, so one that holds a tab, a backslash and a
  // newline has to be escaped, and the empty last one must not be dropped.
  m.m_stopCommand = {"Bin/server", "--stop", "{config}", "a\tb\\c\nd", ""};
  m.m_bMadeDir = 1;
  std::string why;
  // The map gives Data the type "data", which makes it a single entry without its contents. The
  // name after it is left out of the listing.
  ASSERT_EQ(m.Describe(tree, {{"Data", "data"}}, "skip.me", &why), 0) << why;
  const std::string text = m.Text();

  InstallManifest back;
  ASSERT_EQ(back.Parse(text, &why), 0) << why << "\n" << text;
  // Equal texts show that reading lost nothing that the writer puts out. What the writer itself
  // might drop shows only in the field checks that follow.
  EXPECT_EQ(back.Text(), text);
  EXPECT_EQ(back.m_szProduct, "Product with = and spaces");
  EXPECT_EQ(*back.Setting("AdminRealm"), "a=b c");
  EXPECT_EQ(*back.Setting("HTTPPORT"), "9090") << "a later line wins";
  EXPECT_EQ(back.Setting("AdminPassword"), nullptr);
  EXPECT_EQ(back.m_stopCommand, m.m_stopCommand) << text;
  EXPECT_EQ(back.m_bMadeDir, 1);

  // Entries are expected in byte order of their unescaped paths, so "Bin/line" comes before
  // "Bin/link". The size check must stay fatal, as the loop indexes this array by the entry count.
  const char* const paths[] = {
      "Bin", "Bin/line\nfeed\\slash", "Bin/link", "Bin/server", "Bin/tab\there", "Data", "fifo"};
  ASSERT_EQ(back.m_entries.size(), sizeof paths / sizeof paths[0]) << text;
  for (size_t i = 0; i < back.m_entries.size(); ++i)
    EXPECT_EQ(back.m_entries[i].szPath, paths[i]) << text;
  const InstallManifest::Entry* server = back.Find("Bin/server");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->szType, "file");
  EXPECT_EQ(server->nMode, 0750);
  EXPECT_EQ(server->nSize, 10);
  // The sum comes from a separate program, whose output starts with the 64 hex digits.
  ChildResult sum = RunProgram({"sha256sum", tree + "/Bin/server"});
  EXPECT_EQ(server->szSha256, sum.out.substr(0, 64));
  const InstallManifest::Entry* link = back.Find("Bin/link");
  EXPECT_EQ(link->szType, "link");
  // A link is described by its target text: "server" has 6 characters, and the hash is of that
  // text, not of the file it leads to.
  EXPECT_EQ(link->nSize, 6);
  EXPECT_EQ(link->szSha256, InstallManifest::Sha256OfText("server"));
  EXPECT_EQ(back.Find("fifo")->szType, "other");
  EXPECT_EQ(back.Find("Data")->szType, "data");
  EXPECT_EQ(back.Find("Data")->nMode, -1);
  EXPECT_EQ(back.Find("Data/store/x"), nullptr) << "a data entry is listed by name only";
  EXPECT_NE(text.find("file\t0600\t1\t"), std::string::npos) << text;
  EXPECT_NE(text.find("\tBin/tab\\there\n"), std::string::npos) << text;
}

TEST(InstallManifestTest, TextsNotOfTheFormatAreRefusedWithTheirLine) {
  const std::string head = "OrvexManifest=1\nProduct=P\n[Settings]\nA=1\n[Entries]\n";
  const std::string sha(64, 'a');
  // Each case breaks one thing: an empty path counts as a missing field, 0944 has a digit that is
  // not octal, and a backslash before "e" or "o" is no known escape.
  static const struct {
    std::string text;
    const char* why;
  } kCases[] = {
      {"Product=P\n", "names no format"},
      {"OrvexManifest=2\n", "of format 2"},
      {"OrvexManifest=1\nno equals sign\n", "line 2 is no Name=Value line"},
      {head + "file\t0644\t1\t" + sha + "\n", "line 6 is no entry of five"},
      {head + "file\t0644\t1\t" + sha + "\t\n", "line 6 is no entry of five"},
      {head + "file\t0944\t1\t" + sha + "\tx\n", "line 6 has no octal mode"},
      {head + "file\t0644\t-1\t" + sha + "\tx\n", "line 6 has no size"},
      {head + "file\t0644\t1\t" + sha.substr(1) + "\tx\n", "line 6 has no SHA-256"},
      {head + "file\t0644\t1\t" + sha + "\tbad\\escape\n", "line 6 is no entry"},
      {"OrvexManifest=1\nStopCommand=Bin/x\t--st\\op\n", "the stop command"},
  };
  for (const auto& c : kCases) {
    InstallManifest m;
    std::string why;
    EXPECT_EQ(m.Parse(c.text, &why), -1) << c.text;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.text << " -> " << why;
  }
  // Comments, unknown names and types and extra fields are read past.
  InstallManifest m;
  std::string why;
  // Dashes stand for a mode, size and hash that are absent. The sixth field, "added", sets bAdded,
  // and the seventh is ignored.
  ASSERT_EQ(m.Parse(head + "# a comment\nsocket\t-\t-\t-\tx\tadded\tlater\n", &why), 0) << why;
  ASSERT_EQ(m.m_entries.size(), 1u);
  EXPECT_TRUE(m.m_entries[0].bAdded);
  EXPECT_EQ(m.Parse("OrvexManifest=1\nLater=field\n", &why), 0) << why;
}

TEST(InstallManifestTest, LoadTellsANoneFromAnUnreadableOne) {
  TempDir dir("manifest-load");
  InstallManifest m;
  std::string why;
  // A directory without a manifest gives 0, so callers can tell it from the -1 of one that cannot
  // be read.
  EXPECT_EQ(m.Load(dir.path(), &why), 0);
  WriteFile(dir.Sub(InstallManifest::kFileName), "garbage\n");
  EXPECT_EQ(m.Load(dir.path(), &why), -1);
  EXPECT_NE(why.find(dir.Sub(InstallManifest::kFileName)), std::string::npos) << why;
  // The garbage file has to go first, since symlink fails when the name exists.
  unlink(dir.Sub(InstallManifest::kFileName).c_str());
  ASSERT_EQ(symlink("/etc/passwd", dir.Sub(InstallManifest::kFileName).c_str()), 0);
  EXPECT_EQ(m.Load(dir.path(), &why), -1) << "a link is not followed";
}

}  // namespace
}  // namespace orvex_test
