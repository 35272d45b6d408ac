// The kit's decompressor images as the launcher runs them: "<image> -dc"
// from standard input to standard output for bzip2 and zstd, with the exit
// statuses of those programs, and "<image> mxarchive.zip" in the current
// directory for zip; each image built for its machine.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/PackageKit.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::DecompressorCpus;
using orvex_test::KitDecompressor;
using orvex_test::ReadFile;
using orvex_test::RunOptions;
using orvex_test::RunProgram;
using orvex_test::TempDir;
using orvex_test::WriteFile;

// Bytes of real programs, several times the images' 256 KiB buffers and
// more than one 900 kB block of bzip2.
const std::string& Data() {
  // Built once, on first use. With a full 1 MiB taken from the test program, the two copies alone
  // are 2,097,152 bytes, more than two 900 kB blocks, before the shell is counted.
  static const std::string data = [] {
    const std::string s = ReadFile("/proc/self/exe").substr(0, 1 << 20);
    return s + ReadFile("/bin/sh") + s;
  }();
  return data;
}

// Runs a system program on input and returns its standard output.
std::string Filter(const std::vector<std::string>& argv, const std::string& input) {
  RunOptions opts;
  opts.input = input;
  ChildResult r = RunProgram(argv, opts);
  // ASSERT_EQ cannot be used in a function that returns a value, so after a failure the caller
  // goes on with whatever output there was.
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  return r.out;
}

// Runs image with args on input; nThreads > 0 sets the number of its
// decoding threads.
ChildResult Decode(const std::string& image, const std::vector<std::string>& args,
                   const std::string& input, int nThreads = 0) {
  std::vector<std::string> argv = {image};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.input = input;
  if (nThreads > 0) opts.env = {{"ORVEX_DECOMPRESSOR_THREADS", std::to_string(nThreads)}};
  return RunProgram(argv, opts);
}

// The thread counts the images are tried with: on their own, in order, and
// with more threads than pieces.
const int kThreadCounts[] = {1, 2, 3, 16};

// Bytes that no compressor shrinks.
std::string Noise(size_t n, uint32_t nSeed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    nSeed = nSeed * 1103515245u + 12345u;
    s[i] = static_cast<char>(nSeed >> 23);
  }
  return s;
}

// data compressed by argv in pieces of nPiece bytes, one stream or frame
// each, one after the other (as ovpack writes them).
std::string InPieces(const std::vector<std::string>& argv, const std::string& data, size_t nPiece) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += nPiece) out += Filter(argv, data.substr(i, nPiece));
  return out;
}

// One stream format: how the system's own tools write it, and the status
// its own program ends with on damaged input.
struct Format {
  const char* szImage;
  std::vector<std::string> compress;          // writes the format to standard output
  std::vector<std::string> compressParallel;  // the same on several threads
  // Also the status expected for empty input, for another format and, where bTrailingIgnored is
  // false, for bytes after the last stream.
  int nDamaged;
  bool bTrailingIgnored;  // bytes after the last stream: warning, status 0
};

const Format kFormats[] = {
    {"bzip2", {"bzip2", "-9", "-c"}, {"lbzip2", "-9", "-n", "4", "-c"}, 2, true},
    {"zstd", {"zstd", "-q", "-19", "-c"}, {"zstd", "-q", "-19", "-T4", "-c"}, 1, false},
};

TEST(DecompressorImageTest, ImagesAreOfTheirMachine) {
  // The other cases loop over the same list and would pass without checking anything if it were
  // empty; this case fails then.
  ASSERT_FALSE(DecompressorCpus().empty());
  for (const std::string& cpu : DecompressorCpus()) {
    for (const char* szName : {"bzip2", "zstd", "unzip"}) {
      // Twenty bytes reach just past e_machine, a two-byte field at offset 18. The image is
      // little-endian, so byte 18 alone holds values as small as 3 and 62.
      const std::string head = ReadFile(KitDecompressor(cpu, szName)).substr(0, 20);
      // ReadFile returns "" for an unreadable image, so this stops the test before head[18] is
      // read.
      ASSERT_EQ(head.size(), 20u) << cpu << "/" << szName;
      // The literal is split because the E would otherwise be read as another digit of the hex
      // escape.
      EXPECT_EQ(head.substr(0, 4),
                "\x7f"
                "ELF")
          << cpu << "/" << szName;
      // e_machine: 3 for Intel 80386, 62 for x86-64.
      EXPECT_EQ(static_cast<unsigned char>(head[18]), cpu == "i386" ? 3 : 62)
          << cpu << "/" << szName;
    }
  }
}

TEST(DecompressorImageTest, WholeStreamsComeOutWhole) {
  for (const std::string& cpu : DecompressorCpus()) {
    for (const Format& f : kFormats) {
      const std::string image = KitDecompressor(cpu, f.szImage);
      const std::string one = Filter(f.compress, Data());
      const std::string parallel = Filter(f.compressParallel, Data());
      const std::string small = Filter(f.compress, "tail\n");
      // The joined case fails a decoder that stops after its first stream: it would lose "tail\n"
      // and the second copy of the data. The last case is a valid stream with no content, which
      // must succeed, unlike input of no bytes at all.
      const struct {
        const char* szWhat;
        std::string input;
        std::string output;
      } cases[] = {
          {"one stream", one, Data()},
          {"written on four threads", parallel, Data()},
          {"streams one after the other", one + small + parallel, Data() + "tail\n" + Data()},
          {"a stream of nothing", Filter(f.compress, ""), ""},
      };
      for (const auto& c : cases) {
        ChildResult r = Decode(image, {"-dc"}, c.input);
        EXPECT_EQ(r.status, 0) << cpu << " " << f.szImage << ": " << c.szWhat << ": " << r.err;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(r.out == c.output) << cpu << " " << f.szImage << ": " << c.szWhat;
        // A successful run must also be silent; even a warning fails here.
        EXPECT_EQ(r.err, "") << cpu << " " << f.szImage << ": " << c.szWhat;
      }
    }
  }
}

// Inputs from one stream to many, of every size from nothing to several
// pieces of the images' threads, decoded alike on any number of threads.
TEST(DecompressorImageTest, AnySizeAndAnyThreadsGiveTheSameBytes) {
  const std::string text = Data().substr(0, 2 << 20);
  // A frame's magic inside incompressible data that zstd stores as it is:
  // a place to cut that is no stream's beginning.
  const std::string stored = Noise(300000, 5) + "\x28\xb5\x2f\xfd\x00" + Noise(300000, 6);
  // More output than a thread has room for (16 MiB), alone and before
  // another stream.
  const std::string zeros(17 << 20, '\0');
  const struct {
    const char* szWhat;
    std::string data;
    size_t nPiece;  // bytes per stream or frame; 0: one of them
  } cases[] = {
      {"nothing", "", 0},
      {"one byte", "x", 0},
      {"a line", "a line\n", 0},
      {"several blocks in one stream", text, 0},
      {"streams of 900 kB", text, 900000},
      {"many small streams", text.substr(0, 200000), 20000},
      {"streams of one byte", "abcdefgh", 1},
      {"a magic number stored in a frame", stored + stored, 0},
      {"stored frames", stored + stored, stored.size()},
      {"output past a thread's room", zeros, 0},
      {"output past a thread's room, then more", zeros + "tail\n", zeros.size()},
  };
  for (const Format& f : kFormats) {
    for (const auto& c : cases) {
      const std::string input =
          c.nPiece == 0 ? Filter(f.compress, c.data) : InPieces(f.compress, c.data, c.nPiece);
      for (const std::string& cpu : DecompressorCpus()) {
        for (int nThreads : kThreadCounts) {
          SCOPED_TRACE(cpu + " " + f.szImage + ": " + c.szWhat + " on " + std::to_string(nThreads) +
                       " threads");
          ChildResult r = Decode(KitDecompressor(cpu, f.szImage), {"-dc"}, input, nThreads);
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_TRUE(r.out == c.data) << r.out.size() << " bytes of " << c.data.size();
          EXPECT_EQ(r.err, "");
        }
      }
    }
  }
}

// Damage in one stream of many: the streams before it come out whole, and
// the image fails with the format's status and message.
TEST(DecompressorImageTest, DamageAmongManyStreamsFailsOnAnyThreads) {
  const std::string text = Data().substr(0, 2 << 20);
  for (const std::string& cpu : DecompressorCpus()) {
    for (const Format& f : kFormats) {
      const std::string image = KitDecompressor(cpu, f.szImage);
      const size_t nPiece = 200000;
      const std::string first = Filter(f.compress, text.substr(0, nPiece));
      const std::string rest = InPieces(f.compress, text.substr(nPiece), nPiece);
      std::string flipped = rest;
      flipped[rest.size() / 2] = static_cast<char>(flipped[rest.size() / 2] ^ 0x10);
      const struct {
        const char* szWhat;
        std::string input;
        const char* szMessage;
      } cases[] = {
          {"one byte changed", first + flipped, "damaged"},
          {"cut in a stream", first + rest.substr(0, rest.size() / 2), "ends early"},
      };
      for (const auto& c : cases) {
        for (int nThreads : kThreadCounts) {
          SCOPED_TRACE(cpu + " " + f.szImage + ": " + c.szWhat + " on " + std::to_string(nThreads) +
                       " threads");
          ChildResult r = Decode(image, {"-dc"}, c.input, nThreads);
          EXPECT_EQ(r.status, f.nDamaged) << r.err;
          EXPECT_EQ(r.err.find(std::string(f.szImage) + ": "), 0u) << r.err;
          EXPECT_NE(r.err.find(c.szMessage), std::string::npos) << r.err;
          EXPECT_EQ(r.out.substr(0, nPiece), text.substr(0, nPiece));
          EXPECT_LT(r.out.size(), text.size());
        }
      }
    }
  }
}

// The launcher starts an image as /proc/self/fd/N: its messages name its
// format, whatever it was started as.
TEST(DecompressorImageTest, MessagesNameTheFormat) {
  for (const std::string& cpu : DecompressorCpus()) {
    for (const Format& f : kFormats) {
      TempDir tmp("image-name");
      const std::string copy = tmp.Sub("11");
      WriteFile(copy, ReadFile(KitDecompressor(cpu, f.szImage)), 0755);
      for (const std::vector<std::string>& args : {std::vector<std::string>{"-dc"}, {"-x"}}) {
        ChildResult r = Decode(copy, args, "no data here");
        EXPECT_EQ(r.err.find(std::string(f.szImage) + ": "), 0u) << cpu << " " << r.err;
        EXPECT_EQ(r.err.find("11"), std::string::npos) << cpu << " " << r.err;
      }
    }
  }
}

TEST(DecompressorImageTest, DamagedInputEndsWithTheFormatsStatus) {
  for (const std::string& cpu : DecompressorCpus()) {
    for (const Format& f : kFormats) {
      const std::string image = KitDecompressor(cpu, f.szImage);
      const std::string good = Filter(f.compress, Data());
      std::string flipped = good;
      // Flips a single bit in the middle, which keeps the length and the header as they were, so
      // the damage can only be noticed while decoding the body.
      flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
      // Three bytes are fewer than the four that open either format ("BZh9" for bzip2, the magic
      // number for zstd), yet they must be reported as a stream cut short and not as another
      // format.
      const struct {
        const char* szWhat;
        std::string input;
        const char* szMessage;
      } cases[] = {
          {"cut short", good.substr(0, good.size() / 2), "ends early"},
          {"cut inside the header", good.substr(0, 3), "ends early"},
          {"one byte changed", flipped, "damaged"},
          {"empty", "", "holds no"},
          {"another format", Filter({"gzip", "-c"}, Data()), "is not"},
      };
      for (const auto& c : cases) {
        ChildResult r = Decode(image, {"-dc"}, c.input);
        // The output is not compared, as a decoder may have written good data before it met the
        // damage.
        EXPECT_EQ(r.status, f.nDamaged) << cpu << " " << f.szImage << ": " << c.szWhat;
        EXPECT_NE(r.err.find(c.szMessage), std::string::npos)
            << cpu << " " << f.szImage << ": " << c.szWhat << ": " << r.err;
      }
    }
  }
}

TEST(DecompressorImageTest, BytesAfterTheLastStream) {
  for (const std::string& cpu : DecompressorCpus()) {
    for (const Format& f : kFormats) {
      // The tail starts with text that opens neither format and runs on for 1 MiB, four times a
      // 256 KiB buffer, so it cannot all arrive with the end of the stream.
      const std::string input =
          Filter(f.compress, Data()) + "garbage\n" + std::string(1 << 20, 'x');
      ChildResult r = Decode(KitDecompressor(cpu, f.szImage), {"-dc"}, input);
      if (f.bTrailingIgnored) {
        EXPECT_EQ(r.status, 0) << cpu << " " << f.szImage << ": " << r.err;
        EXPECT_NE(r.err.find("warning: bytes after the end"), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(r.status, f.nDamaged) << cpu << " " << f.szImage;
        EXPECT_NE(r.err.find("goes on after the end"), std::string::npos) << r.err;
      }
      // Everything before the garbage came out either way.
      EXPECT_TRUE(r.out == Data()) << cpu << " " << f.szImage;
    }
  }
}

TEST(DecompressorImageTest, CommandLine) {
  // Both -d and -c are required, in either order, joined or apart. An unknown letter, as in
  // "-dcf", refuses the whole word, and no file operand is accepted, not even "-". A refused
  // command line gives 1 for both formats, whereas damaged bzip2 input gives 2.
  const struct {
    std::vector<std::string> args;
    int nStatus;
  } cases[] = {
      {{"-dc"}, 0},
      {{"-cd"}, 0},
      {{"-d", "-c"}, 0},
      {{"--decompress", "--stdout"}, 0},
      {{}, 1},
      {{"-d"}, 1},
      {{"-c"}, 1},
      {{"-dcf"}, 1},
      {{"-dc", "file"}, 1},
      {{"-dc", "-"}, 1},
  };
  for (const std::string& cpu : DecompressorCpus()) {
    for (const Format& f : kFormats) {
      const std::string input = Filter(f.compress, "abc\n");
      for (const auto& c : cases) {
        std::string words;
        for (const std::string& a : c.args) words += " " + a;
        ChildResult r = Decode(KitDecompressor(cpu, f.szImage), c.args, input);
        EXPECT_EQ(r.status, c.nStatus) << cpu << " " << f.szImage << words << ": " << r.err;
        if (c.nStatus == 0) {
          EXPECT_EQ(r.out, "abc\n") << cpu << " " << f.szImage << words;
        } else {
          // Valid input was waiting on standard input, so empty output shows that the arguments
          // were refused before any decoding.
          EXPECT_EQ(r.out, "") << cpu << " " << f.szImage << words;
          EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
        }
      }
    }
  }
}

TEST(DecompressorImageTest, ZipImageUnpacksIntoTheCurrentDirectory) {
  for (const std::string& cpu : DecompressorCpus()) {
    // A fresh directory for each CPU, so files unpacked by one image cannot satisfy the checks of
    // the next.
    TempDir tmp("unzip-image");
    orvex_test::MakeDirs(tmp.Sub("tree/Bin"));
    WriteFile(tmp.Sub("tree/Bin/setup"), "#!/bin/sh\n", 0755);
    WriteFile(tmp.Sub("tree/data.bin"), Data(), 0644);
    RunOptions in;
    in.cwd = tmp.Sub("tree");
    // Zipping "." from inside tree stores names relative to it, and the archive is written outside
    // tree so that it does not take itself in.
    ASSERT_EQ(RunProgram({"zip", "-q", "-r", tmp.Sub("mxarchive.zip"), "."}, in).status, 0);
    orvex_test::MakeDirs(tmp.Sub("work"));
    // The image is given the bare name mxarchive.zip, so the archive has to be in the directory it
    // runs in. Starting from a work directory that holds nothing else means the files checked
    // below came from the image.
    ASSERT_EQ(RunProgram({"cp", tmp.Sub("mxarchive.zip"), tmp.Sub("work/")}).status, 0);
    RunOptions work;
    work.cwd = tmp.Sub("work");
    ChildResult r = RunProgram({KitDecompressor(cpu, "unzip"), "mxarchive.zip"}, work);
    EXPECT_EQ(r.status, 0) << cpu << ": " << r.err;
    EXPECT_TRUE(ReadFile(tmp.Sub("work/data.bin")) == Data()) << cpu;
    EXPECT_EQ(ReadFile(tmp.Sub("work/Bin/setup")), "#!/bin/sh\n") << cpu;
  }
}

}  // namespace
