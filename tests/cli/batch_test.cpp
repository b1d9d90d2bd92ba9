// The converter's batch mode as a user runs it: a folder tree with real camera files, a broken
// file and a non-image; resume, --overwrite, the report, shards through GNU parallel, an
// interrupt in the middle, and outputs identical to single-file conversion.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "clitest.h"
#include "tktest.h"
#include "tools/tkfixtures.h"

namespace fs = std::filesystem;

namespace {

using clitest::Exe;
using clitest::Q;
using clitest::Sample;

// Every regular file under Root, relative, with its size and modification time. A running batch
// may rename or remove a file between the listing and the look at it: such a file is left out.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> Files(const std::string& Root) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(Root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeEc, timeEc;
    if (!it->is_regular_file(sizeEc)) continue;
    const uintmax_t size = it->file_size(sizeEc);
    const fs::file_time_type time = it->last_write_time(timeEc);
    if (!sizeEc && !timeEc) out[it->path().lexically_relative(Root).string()] = {size, time};
  }
  return out;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool Has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class Batch : public clitest::TConverterTest {
protected:
  void SetUp() override {
    RequireConverter("Kodak_DC0008L.KDC");
    if (IsSkipped()) return;
    Src = Dir.File("shoot");
    Out = Dir.File("out");
    fs::create_directories(Src + "/day2/cards");
    fs::create_directories(Src + "/notes");
    fs::copy_file(Sample("Kodak_DC0008L.KDC"), Src + "/a.KDC");
    fs::copy_file(Sample("Kodak_P003908.KDC"), Src + "/day2/b.kdc");
    tkfix::TKDNGOptions o;
    ASSERT_TRUE(tkfix::TKWriteFile(Src + "/day2/cards/c.dng", tkfix::TKMakeDNG(o)));
    fs::copy_file(Sample("Nikon_sample_truncated.nef"), Src + "/day2/broken.nef");
    std::ofstream(Src + "/notes/readme.txt") << "not a picture\n";
    std::ofstream(Src + "/notes/junk.CR2") << "not a camera file either\n";
  }
  int Run(const std::string& args, std::string* out = nullptr) {
    if (out) out->clear();
    return tktest::RunCommand(Q(Exe()) + " " + args + " 2>&1", out);
  }
  tktest::TempDir Dir;
  std::string Src, Out;
};

TEST_F(Batch, TreeFailuresResumeAndOverwrite) {
  std::string out;
  const std::string report = Dir.File("report.jsonl");
  ASSERT_EQ(
      Run("--half-size -r --output-dir " + Q(Out) + " --report " + Q(report) + " " + Q(Src), &out),
      1)
      << out;
  // the tree is rebuilt; the text file is not a camera file and is left alone
  auto first = Files(Out);
  std::set<std::string> names;
  for (auto& [n, v] : first) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"a.jpg", "day2/b.jpg", "day2/cards/c.jpg"})) << out;
  EXPECT_TRUE(
      Has(out, "FAILED " + Src + "/day2/broken.nef: cannot load \"" + Src + "/day2/broken.nef\": "))
      << out;
  EXPECT_TRUE(
      Has(out, "FAILED " + Src + "/notes/junk.CR2: cannot load \"" + Src + "/notes/junk.CR2\": "))
      << out;
  EXPECT_TRUE(Has(out, "ok " + Src + "/a.KDC -> " + Out + "/a.jpg (")) << out;
  EXPECT_EQ(Lines(out).back().rfind("converted 3, skipped 0, failed 2 in ", 0), 0u) << out;
  EXPECT_FALSE(fs::exists(Out + "/notes")) << "no folder for a file that failed";

  // one record per input, whatever the order the workers finished in
  std::map<std::string, std::string> recs;
  const auto reportBytes = tktest::ReadFileBytes(report);
  for (const std::string& l : Lines(std::string(reportBytes.begin(), reportBytes.end()))) {
    auto p = l.find("\"input\":\"");
    ASSERT_NE(p, std::string::npos) << l;
    recs[l.substr(p + 9, l.find('"', p + 9) - p - 9)] = l;
  }
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_TRUE(Has(recs[Src + "/a.KDC"], "\"status\":\"ok\",\"error\":null,\"seconds\":"));
  EXPECT_TRUE(Has(recs[Src + "/a.KDC"], "\"width\":384,\"height\":256,\"camera\":\"Kodak DC50"))
      << recs[Src + "/a.KDC"];
  EXPECT_TRUE(Has(recs[Src + "/a.KDC"], "\"output\":\"" + Out + "/a.jpg\""));
  EXPECT_TRUE(Has(recs[Src + "/day2/broken.nef"], "\"status\":\"failed\",\"error\":\"cannot load"));

  // a re-run resumes: the outputs are skipped and not touched
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(Run("--half-size -r --output-dir " + Q(Out) + " " + Q(Src), &out), 1) << out;
  EXPECT_EQ(Files(Out), first);
  EXPECT_TRUE(Has(out, "skipped " + Src + "/day2/b.kdc: " + Out + "/day2/b.jpg exists")) << out;
  EXPECT_EQ(Lines(out).back().rfind("converted 0, skipped 3, failed 2 in ", 0), 0u) << out;

  // --overwrite writes them again; --quiet keeps failures and the summary only
  ASSERT_EQ(Run("--quiet --half-size -r --overwrite --output-dir " + Q(Out) + " " + Q(Src), &out),
            1);
  auto third = Files(Out);
  EXPECT_EQ(third.size(), 3u);
  for (auto& [n, v] : third) EXPECT_NE(v.second, first[n].second) << n;
  for (const std::string& l : Lines(out))
    EXPECT_TRUE(l.rfind("FAILED ", 0) == 0 || l.rfind("converted 3, skipped 0, failed 2", 0) == 0)
        << l;

  // without --recursive only the folder's own files; a file named directly is taken as it is
  const std::string flat = Dir.File("flat");
  ASSERT_EQ(Run("--half-size --format png --output-dir " + Q(flat) + " " + Q(Src) + " " +
                    Q(Src + "/day2/cards/c.dng"),
                &out),
            0)
      << out;
  names.clear();
  for (auto& [n, v] : Files(flat)) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"a.png", "c.png"}));
}

TEST_F(Batch, SameBytesAsSingleFileConversion) {
  const std::string opts =
      "--camera-wb --set JPEG_Quality=80 --op negative --set PNG_Compression=9 ";
  for (const char* fmt : {"jpg", "png"}) {
    std::string out;
    const std::string single = Dir.File(std::string("single.") + fmt);
    ASSERT_EQ(Run(opts + Q(Src + "/day2/b.kdc") + " " + Q(single), &out), 0) << out;
    ASSERT_EQ(
        Run(opts + "-j 2 --format " + fmt + " --output-dir " + Q(Out) + " " + Q(Src) + "/day2",
            &out),
        1) // broken.nef fails
        << out;
    EXPECT_EQ(tktest::ReadFileBytes(single), tktest::ReadFileBytes(Out + "/b." + std::string(fmt)))
        << fmt;
  }
}

TEST_F(Batch, UsageErrors) {
  for (const char* args :
       {"--output-dir o", "--jobs 0 --output-dir o x", "-j x --output-dir o x",
        "--shard 5/4 --output-dir o x", "--shard 0/4 --output-dir o x",
        "--shard 2 --output-dir o x", "--format xyz --output-dir o x", "--recursive a b",
        "--overwrite a b", "--memory 0 --output-dir o x", "--info a --output-dir o"}) {
    std::string out;
    EXPECT_EQ(Run(args, &out), 2) << args << "\n" << out;
  }
}

TEST_F(Batch, ShardsThroughParallelAreDisjointAndComplete) {
  if (!tktest::HaveProgram("parallel")) GTEST_SKIP() << "GNU parallel not installed";
  tkfix::TKDNGOptions o;
  o.Width = 64;
  o.Height = 48;
  o.ThumbWidth = 0;
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(
        tkfix::TKWriteFile(Src + "/day2/s" + std::to_string(i) + ".dng", tkfix::TKMakeDNG(o)));
  // every shard writes its report; shard numbers come from parallel itself
  std::string out;
  int rc = tktest::RunCommand("parallel --will-cite --halt never -j 4 " + Q(Exe()) +
                                  " -r -j 1 --quiet --shard {}/4 " + "--output-dir " + Q(Out) +
                                  " --report " + Q(Dir.File("r{}.jsonl")) + " " + Q(Src) +
                                  " ::: 1 2 3 4 2>&1",
                              &out);
  std::multiset<std::string> inputs;
  int failedShards = 0;
  for (int k = 1; k <= 4; ++k) {
    auto bytes = tktest::ReadFileBytes(Dir.File("r" + std::to_string(k) + ".jsonl"));
    auto lines = Lines(std::string(bytes.begin(), bytes.end()));
    EXPECT_GE(lines.size(), 3u) << "shard " << k;
    failedShards += Has(std::string(bytes.begin(), bytes.end()), "\"status\":\"failed\"");
    for (const std::string& l : lines) {
      auto p = l.find("\"input\":\"") + 9;
      inputs.insert(l.substr(p, l.find('"', p) - p));
    }
  }
  std::multiset<std::string> all;
  for (auto& e : fs::recursive_directory_iterator(Src)) {
    std::string ext = e.path().extension().string();
    if (ext != ".txt" && e.is_regular_file()) all.insert(e.path().string());
  }
  EXPECT_EQ(rc, failedShards) << "parallel counts the shards that exited 1\n" << out;
  EXPECT_EQ(inputs, all);                       // each file exactly once
  EXPECT_EQ(Files(Out).size(), all.size() - 2); // all but the broken and the junk file
}

// Runs the converter with stderr into a file, without a shell, and returns its process id.
pid_t Spawn(const std::vector<std::string>& args, const std::string& errFile) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::freopen(errFile.c_str(), "w", stderr);
    (void)f;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

TEST_F(Batch, InterruptFinishesFilesInFlightAndLeavesNoTemporaryFile) {
  const std::string many = Dir.File("many");
  fs::create_directories(many);
  for (int i = 0; i < 40; ++i)
    fs::copy_file(Sample("Kodak_P003908.KDC"), many + "/f" + std::to_string(100 + i) + ".kdc");
  for (int signals : {1, 2}) { // one stops starting files; a second one cancels those in flight
    const std::string out = Dir.File("int" + std::to_string(signals));
    const std::string err = Dir.File("err" + std::to_string(signals));
    pid_t pid = Spawn({Exe(), "-j", "2", "--format", "tif", "--output-dir", out, many}, err);
    ASSERT_GT(pid, 0);
    // wait for the first finished file, so that the run is in the middle
    for (int i = 0; i < 600 && Files(out).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int s = 0; s < signals; ++s) {
      kill(pid, SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 130);
    auto bytes = tktest::ReadFileBytes(err);
    auto lines = Lines(std::string(bytes.begin(), bytes.end()));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().rfind("converted ", 0), 0u) << lines.back();
    EXPECT_EQ(lines[lines.size() - 2].rfind("interrupted: ", 0), 0u);
    auto files = Files(out);
    EXPECT_LT(files.size(), 40u);
    for (auto& [name, v] : files) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      EXPECT_EQ(name.front() == '.', false) << name;
      EXPECT_EQ(v.first, files.begin()->second.first) << name << " is not complete";
    }
    for (const std::string& l : lines)
      if (l.rfind("ok ", 0) == 0) {
        std::string o = l.substr(l.find(" -> ") + 4);
        o = o.substr(0, o.rfind(" ("));
        EXPECT_TRUE(fs::exists(o)) << l;
      }
  }
}

} // namespace
