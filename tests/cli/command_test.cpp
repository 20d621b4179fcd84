// The command as scripts see it: the unit list as units come and go, arguments it refuses, help on
// every subcommand, a real signal ending a run of the built command, and on Windows the built
// command writing its files into a folder named in Japanese.
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <regex>

#include "cli_fixture.h"
#include "pelcor/run_sidecar.h"

namespace pelcor_cli_test {
namespace {

TEST_F(CliTest, UnitsListsThePluggedUnitsAsTheyComeAndGo) {
  EXPECT_EQ(Run({"units"}), 0);
  EXPECT_EQ(out_, "");
  const virt::UnitKey first = Plug(0, {10, 10, 10});
  Plug(2, {10, 10, 10});
  Plug(11, {10, 10, 10});
  EXPECT_EQ(Run({"units"}), 0);
  EXPECT_EQ(out_, "0\n2\n11\n");
  virt::UnplugUnit(first);
  Plug(3, {10, 10, 10});
  EXPECT_EQ(Run({"units"}), 0);
  EXPECT_EQ(out_, "2\n3\n11\n");
}

TEST_F(CliTest, BadArgumentsExitWithOneAndOneLine) {
  const std::vector<std::vector<std::string>> cases{
      {},
      {"blink"},
      {"log", "--channel", "1", "--output", "x"},
      {"log", "--unit", "0", "--output", "x"},
      {"log", "--unit", "0", "--channel", "1"},
      {"log", "--unit", "4", "--channel", "1", "--output", "x"},
      {"log", "--unit", "0", "--channel", "0", "--output", "x"},
      {"log", "--unit", "0", "--channel", "1,4", "--output", "x"},
      {"log", "--unit", "0", "--channel", "1", "--output", "x", "--base", "2ns"},
      {"log", "--unit", "0", "--channel", "1", "--output", "x", "--divider", "1/2"},
      {"log", "--unit", "0", "--channel", "1", "--output", "x", "--edge", "both"},
      {"log", "--unit", "0", "--channel", "1", "--output", "x", "--duration", "3"},
      {"log", "--unit", "0", "--channel", "1", "--output", "x", "--duration", "0s"},
      {"log", "--unit", "0", "--channel", "1", "--output", "x", "--count", "0"},
      {"log", "--unit", "0", "--channel", "1", "--output", "x", "--format", "xml"},
      {"log", "--unit", "0", "--channel", "1", "--output", "x", "--split", "-1"},
      {"serve", "--listen", "localhost:5025"},
      {"serve", "--listen", "127.0.0.1:65536"},
      {"serve", "--listen", "::1:5025"},
      {"serve", "--listen", "127.0.0.1"},
      {"serve", "--unit", "0"},
      {"serve", "--channel", "1"},
      {"serve", "--unit", "4", "--channel", "1"},
      {"stats"},
      {"stats", "f.dat", "--bins", "0"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const std::string& arg : args) joined += " " + arg;
    EXPECT_EQ(Run(args), 1) << joined;
    EXPECT_TRUE(err_.starts_with("pelcor: ")) << joined << ": " << err_;
    EXPECT_EQ(err_.find('\n'), err_.size() - 1) << joined << ": " << err_;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Whole-number options: text that is not one, and numbers beyond the option's range, are refused
// with the option and its range named, never cut to a prefix, wrapped or saturated.
TEST_F(CliTest, NumberOptionsNameTheirRange) {
  const std::vector<std::string> log{"log", "--unit", "0", "--channel", "1", "--output", "x"};
  const std::string kCounts = " is not a whole number from 1 to 18446744073709551615";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--count", "0"}, "--count: '0'" + kCounts},
      {{"--count", "5x"}, "--count: '5x'" + kCounts},
      {{"--count", "99999999999999999999999999"}, "--count: '99999999999999999999999999'" + kCounts},
      {{"--count", "18446744073709551616"}, "--count: '18446744073709551616'" + kCounts},
      {{"--split", "1e3"}, "--split: '1e3'" + kCounts},
      {{"--split", "+5"}, "--split: '+5'" + kCounts},
      {{"--unit", "0x1"}, "--unit: '0x1' is not a whole number from 0 to 3"},
      {{"--channel", "2.0"}, "--channel: '2.0' is not a whole number from 1 to 3"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = log;
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Run(args), 1) << c.message;
    EXPECT_EQ(err_, "pelcor: " + c.message + " (see pelcor --help)\n");
  }
  EXPECT_EQ(Run({"stats", "f.dat", "--bins", "1001"}), 1);
  EXPECT_EQ(err_, "pelcor: --bins: '1001' is not a whole number from 1 to 1000 (see pelcor --help)\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

#if !defined(_WIN32)  // /dev/full and a POSIX shell
// Standard output that refuses the bytes (a full disk): every subcommand says so and fails, also
// when the bytes waited in a buffer until the end.
TEST_F(CliTest, AFailedWriteToStandardOutputIsAnError) {
  std::ofstream(Path("r.csv"), std::ios::binary)
      << CsvHeader() << "\n"
      << "1,2,2,0.0000002,0.0000000,0\n2,4,2,0.0000002,0.0000002,0\n";
  const std::string commands[] = {
      "units",
      "stats " + Path("r.csv"),
      "log --unit 0 --channel 1 --count 3 --output " + Path("run"),
  };
  for (const std::string& command : commands) {
    const std::string shell = "PELCOR_VIRTUAL_UNITS=0:100/0/0 " + std::string(PELCOR_BINARY) + " " + command +
                              " >/dev/full 2>" + Path("err");
    const int status = std::system(shell.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 2) << command;
    const std::string err = ReadFileBytes(Path("err"));
    EXPECT_NE(err.find("pelcor: cannot write to standard output"), std::string::npos)
        << command << ": " << err;
  }
}
#endif

// SIGINT or SIGTERM while `units` waits for the units to settle ends it at once, with nothing listed.
TEST_F(CliTest, UnitsEndsAtAnInterrupt) {
  Plug(0, {10, 10, 10});
  clock_.interrupted = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"units"}), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250))
      << "it waited for the units";
  EXPECT_EQ(out_, "");
}

TEST_F(CliTest, EverySubcommandHasHelp) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"units", "List the IDs"}, {"log", "--duration"}, {"serve", "--listen"}, {"stats", "--bins"}};
  for (const auto& [subcommand, mention] : cases) {
    EXPECT_EQ(Run({subcommand, "--help"}), 0) << subcommand;
    EXPECT_NE(out_.find(mention), std::string::npos) << subcommand << ":\n" << out_;
  }
}

// A dat file of a 100 Hz input at 100 ns in the hms form: after the header and the first line
// (measured from timer 0), every line is 0 h 0 min 0.01 s, in code page 932.
void ExpectHundredthsAfterTheFirst(const std::vector<std::string>& lines) {
  for (std::size_t i = 5; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i],
              "0\x8e\x9e\x8a\xd4"
              "0\x95\xaa"
              "0.0100000\x95\x62")
        << "line " << i + 1;
  }
}

#if defined(_WIN32)
// The built pelcor.exe on a virtual unit with a 100 Hz input, writing into a folder whose name is
// not ASCII: the name reaches the file system intact, the csv is exact, and the dat file's header
// and lines are in code page 932.
TEST_F(CliTest, TheBuiltCommandWritesExactFilesIntoAFolderNamedInJapanese) {
  const std::filesystem::path folder = dir_ / std::filesystem::path(u8"記録 データ");
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::u8string base_utf8 = (folder / "run").u8string();
  const std::string base(base_utf8.begin(), base_utf8.end());
  ASSERT_EQ(_putenv_s("PELCOR_VIRTUAL_UNITS", "0:100/0/0"), 0);

  // Runs pelcor.exe with these arguments; its standard output, CR LF made LF.
  const auto run = [&](const std::wstring& arguments, std::string* out) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const std::filesystem::path out_path = dir_ / "stdout";
    const HANDLE out_file = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out_file == INVALID_HANDLE_VALUE) return -1;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out_file;
    startup.hStdError = out_file;
    std::wstring command = L"\"" + std::filesystem::path(PELCOR_BINARY).wstring() + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    (void)CloseHandle(out_file);  // the child holds its own
    if (!started) return -1;
    DWORD code = 1;
    if (WaitForSingleObject(process.hProcess, 20000) != WAIT_OBJECT_0) {
      (void)TerminateProcess(process.hProcess, 1);
      code = 0xDEAD;
    } else {
      (void)GetExitCodeProcess(process.hProcess, &code);
    }
    (void)CloseHandle(process.hThread);
    (void)CloseHandle(process.hProcess);
    *out = ReadFileBytes(out_path);
    std::erase(*out, '\r');
    return static_cast<int>(code);
  };
  const std::wstring wide_base = (folder / "run").wstring();
  std::string out;

  ASSERT_EQ(run(L"log --unit 0 --channel 1 --count 20 --format csv --output \"" + wide_base + L"\"", &out), 0)
      << out;
  EXPECT_NE(out.find("unit 0 Ch1: 20 captures, 0 FIFO overflows, " + base + "_CH1_001.csv\n"),
            std::string::npos)
      << out;
  const std::vector<std::string> csv = CrLfLines(ReadFileBytes(folder / "run_CH1_001.csv"));
  ASSERT_EQ(csv.size(), 1u + 20u);
  EXPECT_EQ(csv[0], CsvHeader());
  const uint64_t first = std::stoull(csv[1].substr(csv[1].find(',') + 1));
  EXPECT_EQ(first % 100000, 0u) << "100 Hz at 100 ns: whole periods";
  EXPECT_EQ(csv[1], CsvRow(1, first, first, Seconds(first), Seconds(0)));
  for (uint64_t k = 2; k <= 20; ++k) {
    EXPECT_EQ(csv[k], CsvRow(k, first + (k - 1) * 100000, 100000, "0.0100000", Seconds((k - 1) * 100000)));
  }

  // The sidecar beside it, renamed into place under the same name.
  std::string error;
  const auto sidecar = pelcor::ParseSidecar(ReadFileBytes(folder / "run_CH1_001.json"), &error);
  ASSERT_TRUE(sidecar.has_value()) << error;
  EXPECT_TRUE(sidecar->complete);
  EXPECT_EQ(sidecar->rows, 20u);
  EXPECT_EQ(sidecar->command.back(), base);

  // Another base name: run_CH1_001.json is taken, so a dat run of "run" would take number 002.
  const std::wstring wide_dat = (folder / "dat").wstring();
  ASSERT_EQ(run(L"log --unit 0 --channel 1 --count 5 --output \"" + wide_dat + L"\"", &out), 0) << out;
  const std::vector<std::string> dat = CrLfLines(ReadFileBytes(folder / "dat_CH1_001.dat"));
  ASSERT_EQ(dat.size(), 4u + 5u);
  EXPECT_EQ(dat[1], "\x8a\xee\x8f\x80\x83\x5e\x83\x43\x83\x7d\x81\x5b = 100ns");
  EXPECT_EQ(dat[2], "\x95\xaa\x8e\xfc\x8a\xed = 1/1");
  EXPECT_EQ(dat[3], "\x93\xfc\x97\xcd\x83\x47\x83\x62\x83\x57 = \x97\xa7\x82\xbf\x8f\xe3\x82\xaa\x82\xe8");
  ExpectHundredthsAfterTheFirst(dat);
}
#else
// The built command on virtual units with a 100 Hz input: a signal mid-run ends it as a stop does.
class SignalTest : public CliTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, StopsDrainsAndSummarises) {
  const std::string out_path = Path("stdout"), err_path = Path("stderr"), base = Path("run");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("PELCOR_VIRTUAL_UNITS", "0:100/0/0", 1);
    if (freopen(out_path.c_str(), "w", stdout) == nullptr ||
        freopen(err_path.c_str(), "w", stderr) == nullptr) {
      _exit(126);
    }
    execl(PELCOR_BINARY, "pelcor", "log", "--unit", "0", "--channel", "1", "--output", base.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string file = Path("run_CH1_001.dat");
  auto lines_so_far = [&] {
    const std::string text = ReadFileBytes(file);
    return std::count(text.begin(), text.end(), '\n');
  };
  (void)WaitFor([&] { return lines_so_far() >= 4 + 20; });  // the run is judged by its file below
  ASSERT_EQ(kill(pid, GetParam()), 0);
  int status = 0;
  if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) != 0; })) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "pelcor did not end after the signal";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Not a terminal: no status line. All there is, is the kit's one line that virtual units serve and
  // the word that the stop has begun.
  std::string err = ReadFileBytes(err_path);
  ASSERT_EQ(err.rfind("wdapi1021: virtual units serve", 0), 0u) << err;
  err.erase(0, err.find('\n') + 1);
  EXPECT_EQ(err, "pelcor: stopping, writing what the units still hold (Ctrl+C again to stop at once)\n");

  std::smatch match;
  const std::string summary = ReadFileBytes(out_path);
  ASSERT_TRUE(std::regex_match(summary, match,
                               std::regex("unit 0 Ch1: ([0-9]+) captures, 0 FIFO overflows, " + file + "\n")))
      << summary;
  const std::vector<std::string> lines = CrLfLines(ReadFileBytes(file));
  const std::size_t captures = std::stoul(match[1]);
  ASSERT_GE(captures, 20u);
  ASSERT_EQ(lines.size(), 4 + captures);
  ExpectHundredthsAfterTheFirst(lines);
}

// A run killed outright leaves a file of whole lines beside a sidecar that says it is not complete.
TEST_F(CliTest, AKilledRunLeavesItsSidecarIncomplete) {
  const std::string base = Path("run");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("PELCOR_VIRTUAL_UNITS", "0:100/0/0", 1);
    if (freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
    execl(PELCOR_BINARY, "pelcor", "log", "--unit", "0", "--channel", "1", "--format", "csv", "--output",
          base.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string file = Path("run_CH1_001.csv");
  auto lines_so_far = [&] {
    const std::string text = ReadFileBytes(file);
    return std::count(text.begin(), text.end(), '\n');
  };
  (void)WaitFor([&] { return lines_so_far() >= 1 + 20; });  // the run is judged by its file below
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string text = ReadFileBytes(file);
  ASSERT_GE(std::count(text.begin(), text.end(), '\n'), 21);
  EXPECT_TRUE(text.ends_with("\r\n")) << "whole lines only";
  std::string error;
  const auto sidecar = pelcor::ParseSidecar(ReadFileBytes(Path("run_CH1_001.json")), &error);
  ASSERT_TRUE(sidecar.has_value()) << error;
  EXPECT_FALSE(sidecar->complete);
  EXPECT_TRUE(sidecar->start_utc_ns.has_value());
  EXPECT_FALSE(sidecar->rows.has_value());
  EXPECT_EQ(sidecar->file, "run_CH1_001.csv");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGINT, SIGTERM), [](const auto& param_info) {
  return param_info.param == SIGINT ? "SIGINT" : "SIGTERM";
});
#endif

}  // namespace
}  // namespace pelcor_cli_test
