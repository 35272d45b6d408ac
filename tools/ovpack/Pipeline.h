// Pipeline: tools run one into the next, ovpack feeding the first and, where
// asked, passing the bytes between two of them through a filter of its own.
//
//   source --> cmd[0] | ... | cmd[k] --> filter --> cmd[k+1] | ... --> fdOut
//
// The tools start with argument vectors (Subprocess; never a shell). Run
// moves the bytes with one poll loop, so that feeding and relaying never wait
// on each other. Finish waits for every tool and names the one that failed.
// The pipeline owns its children: one that is destroyed before Finish (an
// error path, an interruption) ends them with SIGTERM and reaps them, so no
// child outlives it.
#ifndef TOOLS_OVPACK_PIPELINE_H_
#define TOOLS_OVPACK_PIPELINE_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "sys/Subprocess.h"

class Pipeline {
 public:
  struct Command {
    std::vector<std::string> argv;
    std::string cwd;               // "" = ovpack's own
    std::vector<std::string> env;  // extra "NAME=value" settings
    // An exit status by which the tool reports a warning but its work done
    // (gzip's 2, unzip's 1): success for Finish. 0: none.
    int nWarningStatus = 0;
  };

  // Fills buf with up to n bytes of input; returns the count, 0 at the end,
  // or -1 (errno set) when the input cannot be read.
  using Source = std::function<ssize_t(char* buf, size_t n)>;
  // Takes n relayed bytes (n == 0: the end of them) and appends what the
  // next command is to read to out. Returns 0, or -1 to stop the pipeline
  // (the filter has printed why).
  using Filter = std::function<int(const char* p, size_t n, std::string& out)>;
  // Told of every count of bytes fed or relayed.
  using Counter = std::function<void(size_t n)>;

  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  // Ends (SIGTERM) and reaps every child not yet reaped by Finish.
  ~Pipeline();

  // Where the bytes come from: the source that Run feeds into the first
  // command (with onFed told of each count), or fdIn (then Run feeds
  // nothing; -1: /dev/null).
  void FeedFrom(const Source& source, const Counter& onFed = Counter());
  // The same for the bytes of text (copied), and for the next n bytes of
  // the open file fd, read from its current offset.
  void FeedText(const std::string& text, const Counter& onFed = Counter());
  void FeedFile(int fd, long long n, const Counter& onFed = Counter());
  void ReadFrom(int fdIn) { m_fdIn = fdIn; }
  // Relays the output of command nAfter into command nAfter + 1 through
  // filter (null: as it is), telling onRelayed of each count read.
  void RelayAfter(size_t nAfter, const Filter& filter, const Counter& onRelayed = Counter());

  // Starts the commands, the last one writing into fdOut (-1: ovpack's own
  // standard output). Returns 0, or -1 with the message printed; the
  // commands started are ended by the destructor.
  int Start(const std::vector<Command>& commands, int fdOut);

  // Moves the bytes until the source and the relay are exhausted. Returns
  // 0; -1 when reading the source failed (errno set), a filter refused, or
  // an interruption is pending. Descriptors into a command that ended early
  // are closed without complaint: Finish tells why it ended.
  int Run();
  // True when Run stopped because the source could not be read.
  bool SourceFailed() const { return m_bSourceFailed; }

  // Waits for every command. Returns 0 when all exited with status 0 (or
  // their warning status).
  // Otherwise -1, with failed the index of the command to blame and why its
  // end ("exit status 2", ...): the first that failed other than through a
  // broken pipe, which a failure further down causes.
  int Finish(size_t& failed, std::string& why);

  // The name of command i (its argv[0]).
  const std::string& Name(size_t i) const { return m_commands[i].argv[0]; }

 private:
  // The bytes Run holds between its steps.
  struct RunState {
    std::vector<char> feed;  // read from the source, written from nFed to nFeed
    size_t nFeed = 0;
    size_t nFed = 0;
    std::vector<char> relayIn;  // read from command m_nRelayAfter
    std::string relayOut;       // the filter's output, written from nRelayed on
    size_t nRelayed = 0;
    bool bEnded = false;  // the filter was told of the end
  };

  void CloseAll();
  // Run's steps (Pipeline.cpp tells their results).
  int RefillFeed(RunState& st);   // the source's next bytes once the last are fed
  int EndRelay(RunState& st);     // the relay's input ended: the filter's end, then close
  int PollAndMove(RunState& st);  // waits for a descriptor and moves bytes through it
  void WriteFeed(RunState& st);
  int ReadRelay(RunState& st);  // -1 when the filter refused
  void WriteRelay(RunState& st);

  std::vector<Command> m_commands;
  std::vector<Subprocess> m_children;  // one per command started
  Source m_source;
  std::string m_text;  // FeedText's bytes
  size_t m_nTextFed = 0;
  long long m_nFileLeft = 0;  // FeedFile's bytes still to read
  Counter m_onFed;
  int m_fdIn = -1;
  bool m_bFeed = false;
  size_t m_nRelayAfter = static_cast<size_t>(-1);
  Filter m_filter;
  Counter m_onRelayed;
  bool m_bSourceFailed = false;
  int m_fdFeed = -1;      // write end into the first command
  int m_fdRelayIn = -1;   // read end of command m_nRelayAfter
  int m_fdRelayOut = -1;  // write end into command m_nRelayAfter + 1
};

#endif  // TOOLS_OVPACK_PIPELINE_H_
