// Start-up of the real helper binary: the fixed port, the single-instance probe, the fallback
// port, the banner and the browser. Each test runs in a network namespace of its own (see
// in-netns), so port 19792 is free there and nothing leaves the test. With VELMORA_HELPER
// naming velmora-helper.exe they test the Windows program under Wine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "process.h"
#include "raw_http.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::Process;

const std::string kPreferredURL = "http://127.0.0.1:19792";

// Wine adds seconds to each start of a program, more on a busy machine; the tests wait for the
// banner, up to this long.
constexpr auto kStartLimit = 30s;

// The URL as the stand-in opener receives it. Under Wine, explorer hands it to winebrowser,
// which adds a "/" before calling xdg-open: exactly that form is accepted there.
std::string openedForm(const std::string& url) {
  return test_support::helperUnderWine() ? url + "/" : url;
}

std::string banner(const std::string& url) {
  return "\n  Velmora Setup Helper v0.5.5\n  Open " + url + " if your browser did not.\n\n";
}

std::string notice(const std::string& url) {
  return "\n  Velmora Setup Helper is already running.\n  Open " + url +
         " if your browser did not.\n\n";
}

// Holds 127.0.0.1:19792 the way another program might: every connection gets `reply` (or
// nothing at all when it is empty) and stays open until the holder ends.
class PortHolder {
 public:
  explicit PortHolder(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;  // the previous holder's connections may linger in TIME_WAIT
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(19792);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 16) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
          return;
        if (accepted_ == 0)
          firstAccept_ = std::chrono::steady_clock::now().time_since_epoch().count();
        accepted_++;
        clients_.push_back(c);
        if (reply_.empty())
          continue;
        char buf[4096];
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = recv(c, buf, sizeof(buf), 0);
          if (n <= 0)
            break;
          got.append(buf, static_cast<size_t>(n));
        }
        send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        shutdown(c, SHUT_WR);
      }
    });
  }
  ~PortHolder() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : clients_)
      close(c);
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }
  std::chrono::steady_clock::time_point firstAccept() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(firstAccept_));
  }

 private:
  std::string reply_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<int> accepted_{0};
  std::atomic<std::chrono::steady_clock::rep> firstAccept_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

std::string httpReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("VELMORA_NO_NETNS") != nullptr)
      GTEST_SKIP() << "needs a network namespace of its own (run as root)";
    dir_ = std::filesystem::temp_directory_path() / ("velmora-startup-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    log_ = dir_ / "opened";
    // A stand-in for the system's URL opener that records what it was asked to open.
    test_support::writeUrlOpener(dir_, "echo \"$1\" >> '" + log_.string() + "'");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::optional<Process> startHelper(const std::vector<std::string>& prefix = {},
                                     const std::string& program = test_support::helperBinary(),
                                     const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = prefix;
    for (const std::string& word : test_support::helperCommand(program))
      argv.push_back(word);
    std::vector<std::string> environment = env;
    environment.push_back("PATH=" + dir_.string() + ":" + getenv("PATH"));
    return Process::start(argv, environment);
  }

  // The URLs handed to the opener so far, waiting a little for `count` of them (under Wine the
  // shell takes seconds to pass one on).
  std::vector<std::string> opened(size_t count) {
    std::vector<std::string> urls;
    for (int i = 0; i < 500; ++i) {
      urls.clear();
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);)
        urls.push_back(line);
      if (urls.size() >= count)
        break;
      std::this_thread::sleep_for(20ms);
    }
    return urls;
  }

  // Starts a helper while the fixed port is busy and checks that it moved to another port.
  void expectFallback(Process& helper) {
    ASSERT_TRUE(helper.waitForOutput("did not.\n\n", kStartLimit)) << helper.out() << helper.err();
    std::smatch m;
    std::string out = helper.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)")));
    int port = std::stoi(m[1]);
    EXPECT_NE(port, 19792);
    EXPECT_EQ(out, banner(m[0]));
    EXPECT_EQ(opened(1), std::vector<std::string>{openedForm(m[0])});
    test_support::RawReply ping = test_support::rawExchange(
        static_cast<uint16_t>(port), "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(ping.body, "{\"app\":\"velmora-helper\",\"version\":\"v0.5.5\"}\n");
  }

  std::filesystem::path dir_;
  std::filesystem::path log_;
};

TEST_F(StartupTest, FreePortServesAtTheFixedURL) {
  auto helper = startHelper();
  ASSERT_TRUE(helper);
  ASSERT_TRUE(helper->waitForOutput("did not.\n\n", kStartLimit)) << helper->err();
  EXPECT_EQ(helper->out(), banner(kPreferredURL));
  EXPECT_EQ(opened(1), std::vector<std::string>{openedForm(kPreferredURL)});
  test_support::RawReply ping =
      test_support::rawExchange(19792, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:19792\r\n\r\n");
  EXPECT_EQ(ping.status, 200);
  EXPECT_FALSE(helper->wait(200ms)) << "the helper must keep serving";
  EXPECT_EQ(helper->err(), "");
}

TEST_F(StartupTest, SecondStartPointsAtTheRunningHelper) {
  auto first = startHelper();
  ASSERT_TRUE(first && first->waitForOutput("did not.\n\n", kStartLimit));
  auto second = startHelper();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(kStartLimit), 0);
  EXPECT_EQ(second->out(), notice(kPreferredURL));
  EXPECT_EQ(second->err(), "");
  EXPECT_EQ(opened(2),
            (std::vector<std::string>{openedForm(kPreferredURL), openedForm(kPreferredURL)}));
  EXPECT_FALSE(first->wait(100ms));
}

TEST_F(StartupTest, HelperAnsweringWithAnErrorStatusStillCounts) {
  PortHolder holder(httpReply(500, "{\"app\":\"velmora-helper\"}"));
  ASSERT_TRUE(holder.ok());
  auto helper = startHelper();
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->wait(kStartLimit), 0);
  EXPECT_EQ(helper->out(), notice(kPreferredURL));
  EXPECT_EQ(holder.accepted(), 1);
}

TEST_F(StartupTest, OtherProgramsOnThePortMeanAFallbackPort) {
  for (const std::string& reply :
       {httpReply(200, "{\"app\":\"something-else\",\"version\":\"v0.5.5\"}"),
        httpReply(200, "<html>not json</html>"), httpReply(200, "{\"APP\":5}"),
        std::string("garbage that is not HTTP\r\n\r\n")}) {
    SCOPED_TRACE(reply);
    std::filesystem::remove(log_);
    PortHolder holder(reply);
    ASSERT_TRUE(holder.ok());
    auto helper = startHelper();
    ASSERT_TRUE(helper);
    expectFallback(*helper);
  }
}

TEST_F(StartupTest, SilentHolderIsGivenUpOnAfterTwoSeconds) {
  PortHolder holder("");  // accepts and never answers
  ASSERT_TRUE(holder.ok());
  auto helper = startHelper();
  ASSERT_TRUE(helper);
  expectFallback(*helper);
  // From the probe's connection to the banner, whatever the start of the program took.
  ASSERT_EQ(holder.accepted(), 1);
  auto waited = std::chrono::steady_clock::now() - holder.firstAccept();
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 8s);
}

TEST_F(StartupTest, NoPortAtAllIsAFatalLine) {
  std::vector<std::string> prefix;
  std::unique_ptr<PortHolder> holder;
  if (test_support::helperUnderWine()) {
    // Wine itself needs far more descriptors than the limit below leaves. Instead another
    // program holds the fixed port, and that port is the only one this namespace's system
    // may choose for a socket.
    holder = std::make_unique<PortHolder>("garbage that is not HTTP\r\n\r\n");
    ASSERT_TRUE(holder->ok());
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "19792 19792\n";
    range.close();
    ASSERT_TRUE(range) << "could not narrow the namespace's port range";
  } else {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "a sanitizer's runtime needs descriptors of its own, which this test takes away";
#endif
    // With no descriptors to spare, neither port can be had.
    prefix = {"prlimit", "--nofile=4:4", "--"};
  }
  auto helper = startHelper(prefix);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->wait(kStartLimit), 1);
  EXPECT_EQ(helper->out(), "");
  // One line, ended by a line feed alone.
  EXPECT_TRUE(std::regex_match(
      helper->err(),
      std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} could not start: [^\r\n]+\n")))
      << helper->err();
}

// --version and --help answer and end; any other argument is a mistake, told on standard
// error with the usage, and nothing starts: no port is taken and no browser opened.
TEST_F(StartupTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage;  // else the version line
    bool toOut;
  } cases[] = {
      {{"--version"}, 0, false, true},
      {{"--help"}, 0, true, true},
      {{"--verison"}, 2, true, false},
      {{"-v"}, 2, true, false},
      {{"--version", "x"}, 2, true, false},
      {{"/?"}, 2, true, false},
      {{""}, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::vector<std::string> argv = test_support::helperCommand();
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto helper = Process::start(argv, {"PATH=" + dir_.string() + ":" + getenv("PATH")});
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->wait(kStartLimit), c.status);
    const std::string& text = c.toOut ? helper->out() : helper->err();
    EXPECT_EQ(c.toOut ? helper->err() : helper->out(), "");
    if (c.usage) {
      EXPECT_TRUE(text.starts_with("Usage: velmora-helper [--version | --help]\n")) << text;
      EXPECT_NE(text.find("http://127.0.0.1:19792"), std::string::npos) << text;
      EXPECT_NE(text.find("VELMORA_SETUP_HOST"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "Velmora Setup Helper v0.5.5\n");
    }
  }
  // The text is all that --version and --help are for: when it cannot be written (a full
  // device, a closed standard output) they fail.
  for (const std::string redirect : {">/dev/full", ">&-"}) {
    for (const std::string arg : {"--version", "--help"}) {
      SCOPED_TRACE(arg + " " + redirect);
      std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" " + redirect, "sh"};
      for (const std::string& word : test_support::helperCommand())
        argv.push_back(word);
      argv.push_back(arg);
      auto helper = Process::start(argv, {"PATH=" + dir_.string() + ":" + getenv("PATH")});
      ASSERT_TRUE(helper);
      EXPECT_EQ(helper->wait(kStartLimit), 1);
    }
  }
  EXPECT_FALSE(test_support::rawExchange(19792, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                         std::chrono::milliseconds(500))
                   .ok);
  EXPECT_EQ(opened(0), std::vector<std::string>{});
}

// A program downloaded into a folder full of other files: neither an explorer.exe beside it or
// in the working folder nor a DLL beside it named like a system DLL it imports is ever run; the
// real shell is. A scan makes it load the DLL it uses for the interface list.
TEST_F(StartupTest, PlantedProgramsAndLibrariesAreNotRun) {
  if (!test_support::helperUnderWine())
    GTEST_SKIP() << "about the Windows program's search for programs and DLLs";
  namespace fs = std::filesystem;
  const fs::path built = fs::path(test_support::helperBinary()).parent_path();
  const fs::path downloads = dir_ / "Downloads";
  const fs::path work = dir_ / "work";
  fs::create_directories(downloads);
  fs::create_directories(work);
  fs::copy_file(test_support::helperBinary(), downloads / "velmora-helper.exe");
  for (const fs::path& folder : {downloads, work})
    fs::copy_file(built / "velmora-planted-program.exe", folder / "explorer.exe");
  // Wine prefers its own builtin DLLs to DLLs of the same name on disk; told to prefer the ones
  // on disk, as Windows does, it would load those beside the program.
  const std::vector<std::string> libraries = {"bcrypt", "crypt32", "iphlpapi", "mswsock",
                                              "secur32"};
  std::string overrides = "mscoree,mshtml=;";
  for (const std::string& name : libraries) {
    fs::copy_file(built / "velmora-planted-library.dll", downloads / (name + ".dll"));
    overrides += name + (name == libraries.back() ? "=n,b" : ",");
  }

  auto helper =
      startHelper({"env", "-C", work.string()}, (downloads / "velmora-helper.exe").string(),
                  {"WINEDLLOVERRIDES=" + overrides});
  ASSERT_TRUE(helper);
  const bool started = helper->waitForOutput("did not.\n\n", kStartLimit);
  EXPECT_TRUE(started) << helper->err();  // a planted DLL that was loaded may end it
  if (started) {
    EXPECT_EQ(opened(1), std::vector<std::string>{openedForm(kPreferredURL)});
    test_support::RawReply scan = test_support::rawExchange(
        19792, "POST /api/discover HTTP/1.1\r\nHost: 127.0.0.1:19792\r\nContent-Length: 0\r\n\r\n",
        20s);
    EXPECT_EQ(scan.status, 200) << scan.body;
    EXPECT_NE(scan.body.find("\"routers\":[]"), std::string::npos) << scan.body;
  }
  std::vector<std::string> marks;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (entry.path().extension() == ".mark")
      marks.push_back(entry.path().lexically_relative(dir_).string());
  }
  EXPECT_EQ(marks, std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora
