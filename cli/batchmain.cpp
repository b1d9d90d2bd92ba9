/*
 * Runs batch conversion from the command line. TKBatchTakeOption reads one batch option at a time
 * into a TKBatchCommand, and TKBatchMain plans the items, converts them through a TKBatchRunner
 * and prints a summary. The runner's OnStart and OnDone callbacks drive a single redrawn progress
 * line on a terminal, or one line per file otherwise, and append the TKBatchRecordJSON line of
 * each record to the optional report file. SIGINT and SIGTERM set two shared atomic flags that Run
 * receives: the first signal sets the stop flag, a later one the cancel flag too. The exit status
 * is 130 after an interrupt, 1 after a failure or an unwritable report, and 0 otherwise.
 */
#include "cli/batchmain.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imageio/iecommon.h"

namespace {

// Set by the signal handler only (lock-free atomics are safe there).
std::atomic<bool> gStop{false}, gCancel{false};
// Fails the build on a platform where atomic<bool> would need a lock inside the handler.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnSignal(int) {
  // The first signal sets only gStop; every later one also sets gCancel.
  if (gStop.exchange(true)) gCancel.store(true);
}

// One decimal, e.g. 2.35 s prints as "2.4 s" or "2.3 s" as printf rounds it.
std::string Seconds(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f s", s);
  return b;
}

// Rounds to whole seconds first: 3725.4 gives "1:02:05" and 59.6 gives "1:00".
std::string Clock(double s) {
  long t = long(s + 0.5);
  char b[32];
  if (t >= 3600)
    std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
  else
    std::snprintf(b, sizeof b, "%ld:%02ld", t / 60, t % 60);
  return b;
}

int TerminalWidth() {
  winsize ws{};
  // Measured on stderr, where the progress line goes; 80 is used when stderr is not a terminal or
  // reports 10 columns or fewer.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) return ws.ws_col;
  return 80;
}

// Accepts only 1 to 6 digits, so no sign, and the value is at most 999999 and fits an int; zero is
// accepted here and rejected by the callers.
bool ParseCount(const std::string& s, int& v) {
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  v = std::atoi(s.c_str());
  return true;
}

} // namespace

// Returns false, with i unchanged, only when argv[i] is not a batch option; otherwise returns true
// with i past any value it took. Problems go into Error, and the value checks run only while Error
// is empty, so a missing value's message is not replaced.
bool TKBatchTakeOption(int argc, char** argv, int& i, TKBatchCommand& Cmd, std::string& Error) {
  std::string a = argv[i];
  int jobs = 0;
  // Attached form such as -j4; a bare "-j" is too short for this test and is handled through the
  // table, while "-jx" fails ParseCount, is found in no table entry and is not taken.
  if (a.size() > 2 && a.rfind("-j", 0) == 0 && ParseCount(a.substr(2), jobs)) { // -j4
    Cmd.Options.Jobs = jobs;
    if (jobs < 1) Error = "-j needs a number of at least 1";
    // Only the first batch option seen is recorded.
    if (Cmd.FirstOption.empty()) Cmd.FirstOption = "-j";
    return true;
  }
  static const char* const kNames[] = {"--output-dir", "--format", "--recursive", "-r",
                                       "--overwrite",  "--jobs",   "-j",          "--shard",
                                       "--quiet",      "--report", "--memory"};
  bool known = false;
  for (const char* n : kNames) known = known || a == n;
  if (!known) return false;
  if (Cmd.FirstOption.empty()) Cmd.FirstOption = a;
  // Takes the next argument and advances i; at the end of argv it sets Error and returns an empty
  // string.
  auto value = [&]() -> std::string {
    if (i + 1 >= argc) {
      Error = a + " needs a value";
      return {};
    }
    return argv[++i];
  };
  TKBatchOptions& o = Cmd.Options;
  if (a == "--output-dir") {
    o.OutputDir = value();
    if (Error.empty() && o.OutputDir.empty()) Error = "--output-dir needs a folder";
  } else if (a == "--format") {
    std::string f = value();
    // ".png" and "png" are treated the same.
    if (!f.empty() && f[0] == '.') f.erase(0, 1);
    o.Format = f;
    if (Error.empty()) Error = TKBatchCheckFormat(f);
  } else if (a == "--recursive" || a == "-r")
    o.Recursive = true;
  else if (a == "--overwrite")
    o.Overwrite = true;
  else if (a == "--quiet")
    Cmd.Quiet = true;
  else if (a == "--report") {
    Cmd.Report = value();
    if (Error.empty() && Cmd.Report.empty()) Error = "--report needs a file name";
  } else if (a == "--jobs" || a == "-j") {
    std::string v = value();
    if (Error.empty() && (!ParseCount(v, o.Jobs) || o.Jobs < 1))
      Error = a + " needs a number of at least 1";
  } else if (a == "--memory") {
    std::string v = value();
    int mb = 0;
    if (Error.empty() && (!ParseCount(v, mb) || mb < 1))
      Error = "--memory needs a number of megabytes of at least 1";
    // Megabytes to bytes, e.g. 512 becomes 536870912; the 64-bit shift holds even 999999.
    o.MemoryLimit = uint64_t(mb) << 20;
  } else if (a == "--shard") {
    std::string v = value();
    // "2/5" gives k = 2 and n = 5; "0/3", "4/3" and "3" are rejected.
    auto slash = v.find('/');
    int k = 0, n = 0;
    if (Error.empty() && (slash == std::string::npos || !ParseCount(v.substr(0, slash), k) ||
                          !ParseCount(v.substr(slash + 1), n) || n < 1 || k < 1 || k > n))
      Error = "--shard needs K/N with 1 <= K <= N";
    o.ShardIndex = k;
    o.ShardCount = n;
  }
  return true;
}

int TKBatchMain(const TKConvertSettings& Settings, const TKBatchCommand& Cmd,
                const std::vector<std::string>& Inputs) {
  std::FILE* report = nullptr;
  if (!Cmd.Report.empty()) {
    // Opened and truncated before any conversion, so an unwritable path stops the run before work
    // starts.
    report = std::fopen(Cmd.Report.c_str(), "w");
    if (!report) {
      std::fprintf(stderr, "tarnwick-convert: cannot write the report \"%s\": %s\n",
                   Cmd.Report.c_str(), std::strerror(errno));
      return 1;
    }
  }
  const std::vector<TKBatchItem> items = TKBatchPlan(Inputs, Cmd.Options);
  // Files converted side by side already fill the processors; the decoder's own thread pool on
  // top of that only adds switching. It reads the variable when the codec module is first loaded,
  // which has not happened yet; a value the user set stays.
  const int jobs = Cmd.Options.Jobs > 0 ? Cmd.Options.Jobs : IEProcessorCount();
  // The last argument 0 keeps a value the user already set; with one job or one item the variable
  // is left alone.
  if (jobs > 1 && items.size() > 1) setenv("OMP_NUM_THREADS", "1", 0);

  // The previous actions are saved so they can be restored after a run that was not stopped.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction oldInt {
  }, oldTerm{};
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);

  const bool tty = isatty(STDERR_FILENO) == 1;
  const auto t0 = std::chrono::steady_clock::now();
  std::string current;
  bool lineShown = false;
  // Carriage return plus erase-to-end-of-line removes the progress line, so per-file messages
  // start on a clean line.
  auto clearLine = [&] {
    if (lineShown) std::fputs("\r\x1b[K", stderr);
    lineShown = false;
  };
  auto showProgress = [&](size_t done, size_t total) {
    if (!tty || Cmd.Quiet) return;
    double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    char rate[64] = "";
    // Rate and time left appear only after a file is done: 10 files in 20 s give 0.50 files/s, and
    // 30 remaining files then show "1:00 left".
    if (done > 0 && el > 0) {
      double fps = double(done) / el;
      std::snprintf(rate, sizeof rate, "  %.2f files/s  %s left", fps,
                    Clock(double(total - done) / fps).c_str());
    }
    std::string line = "[" + std::to_string(done) + "/" + std::to_string(total) + "] " + current;
    std::string tail = rate;
    const size_t width = size_t(TerminalWidth() - 1);
    // With width 79 and a 30-character tail, keep is 46, and 46 + 3 + 30 = 79 fills the line; a
    // tail of 75 or more leaves only "...".
    if (line.size() + tail.size() > width) {
      size_t keep = width > tail.size() + 4 ? width - tail.size() - 3 : 0;
      line = line.substr(0, keep) + "...";
    }
    std::fprintf(stderr, "\r%s%s\x1b[K", line.c_str(), tail.c_str());
    lineShown = true;
  };

  TKBatchRunner runner(Settings, Cmd.Options);
  size_t lastDone = 0;
  // Shows the count of files finished so far next to the file just started.
  runner.OnStart = [&](const TKBatchItem& it) {
    current = it.Input;
    showProgress(lastDone, items.size());
  };
  // The report is flushed after every record, so lines written before an interrupt stay in the
  // file. On a terminal, ok and skipped lines give way to the progress line; failures are printed
  // even with --quiet.
  runner.OnDone = [&](const TKBatchRecord& r, size_t done, size_t total) {
    lastDone = done;
    if (report) {
      std::fprintf(report, "%s\n", TKBatchRecordJSON(r).c_str());
      std::fflush(report);
    }
    std::string line;
    switch (r.Status) {
    case TKBatchStatus::Ok:
      if (!tty && !Cmd.Quiet)
        line = "ok " + r.Input + " -> " + r.Output + " (" + Seconds(r.Seconds) + ")";
      break;
    case TKBatchStatus::Skipped:
      if (!tty && !Cmd.Quiet) line = "skipped " + r.Input + ": " + r.Output + " exists";
      break;
    default:
      line = "FAILED " + r.Input + ": " + r.Error;
    }
    if (!line.empty()) {
      clearLine();
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (!r.Warning.empty()) {
      clearLine();
      std::fprintf(stderr, "tarnwick-convert: warning: %s\n", r.Warning.c_str());
    }
    showProgress(done, total);
  };
  TKBatchSummary sum = runner.Run(items, &gStop, &gCancel);
  clearLine();
  // After an interrupt the handler stays to the end: a further Ctrl+C while the summary is
  // printed and the program ends changes nothing, where the default action would end it by the
  // signal instead of with 130.
  if (!sum.Stopped) {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
  }
  bool reportLost = false;
  // The bitwise | makes fclose run even when ferror already reports an error.
  if (report && (std::ferror(report) | (std::fclose(report) != 0))) {
    std::fprintf(stderr, "tarnwick-convert: cannot write the report \"%s\": %s\n",
                 Cmd.Report.c_str(), std::strerror(errno));
    reportLost = true;
  }
  if (sum.Stopped)
    std::fprintf(stderr, "interrupted: %zu of %zu files not converted\n", sum.NotStarted,
                 sum.Total);
  std::fprintf(stderr, "%s\n", TKBatchSummaryLine(sum).c_str());
  // An interrupt decides the status before failures or a lost report.
  if (sum.Stopped) return 130;
  return sum.Failed || reportLost ? 1 : 0;
}
