// `pelcor serve` through real sockets on 127.0.0.1: the server and the instrument on the real
// library and kit, virtual units on a manual clock, and the engine's rounds and the pump driven by
// the test, so that every capture is known before a client asks for it. Two clients of one
// channel, a client that falls behind, clients that leave in the middle of a block or stop taking
// it, a read-only server, every error a client can meet, input that is no command, the connection
// limit, files equal to what was fetched, and the built command stopped by a signal.
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <regex>
#include <thread>

#include "cli_fixture.h"
#include "full_disk.h"
#include "pelcor/run_sidecar.h"
#include "run_waits.h"
#include "scpi_client.h"
#include "scpi_server.h"
#include "serve_instrument.h"
#include "wait_for.h"

namespace pelcor_cli_test {
namespace {

using pelcor::cli::kRecordFirstBit;
using pelcor::cli::kRecordMissedBit;
using pelcor::testing::WaitFor;
using Records = std::vector<uint64_t>;

constexpr uint64_t kMs = 1'000'000;
const std::string kIdentity = "PelcorPanel,PELCOR-Z,0,test";

uint32_t Timer(uint64_t record) {
  return static_cast<uint32_t>(record);
}

// Every record is `ticks` after the one before it, the first carries `first_bits`, the others
// nothing but their timer.
void ExpectEvenRecords(const Records& records, uint32_t ticks, uint64_t first_bits, const std::string& who) {
  ASSERT_FALSE(records.empty()) << who;
  EXPECT_EQ(records.front() >> 32 << 32, first_bits) << who;
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i] >> 32 != 0 || Timer(records[i]) - Timer(records[i - 1]) != ticks) {
      FAIL() << who << ": record " << i << " is " << std::hex << records[i] << " after " << records[i - 1];
    }
  }
}

// The timer and overflow columns of a csv log file's data rows.
std::vector<std::pair<uint32_t, bool>> CsvTimers(const std::string& path) {
  std::vector<std::pair<uint32_t, bool>> rows;
  const std::vector<std::string> lines = CrLfLines(ReadFileBytes(path));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t first = lines[i].find(','), second = lines[i].find(',', first + 1);
    rows.emplace_back(static_cast<uint32_t>(std::stoul(lines[i].substr(first + 1, second - first - 1))),
                      lines[i].back() == '1');
  }
  return rows;
}

std::vector<std::pair<uint32_t, bool>> RecordTimers(const Records& records) {
  std::vector<std::pair<uint32_t, bool>> rows;
  for (uint64_t record : records) rows.emplace_back(Timer(record), (record & kRecordMissedBit) != 0);
  return rows;
}

class ServeTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    Pelcor_Load();
  }

  void TearDown() override {
    for (auto& server : servers_) server->Stop();
    if (instrument_ != nullptr) instrument_->StopAll(pelcor::StopMode::kDiscard);
    servers_.clear();
    instrument_.reset();
    engine_.reset();
    Pelcor_Unload();
    CliTest::TearDown();
  }

  // The instrument over an engine whose rounds the test makes, and a server on a free port.
  void Serve(pelcor::cli::ServeOptions options = {}, pelcor::cli::ScpiServerOptions server = {}) {
    pelcor::EngineOptions engine_options;
    engine_options.manual_rounds = true;
    engine_ = std::make_unique<pelcor::AcquisitionEngine>(pelcor::LinkedLibraryCalls(), engine_options);
    instrument_ = std::make_unique<pelcor::cli::ServeInstrument>(*engine_, std::move(options));
    AddServer(std::move(server));
  }

  uint16_t AddServer(pelcor::cli::ScpiServerOptions server = {}) {
    server.listen = {"127.0.0.1", 0};
    server.identity = kIdentity;
    std::string error;
    servers_.push_back(pelcor::cli::ScpiServer::Listen(*instrument_, server, &error));
    EXPECT_NE(servers_.back(), nullptr) << error;
    return servers_.back()->port();
  }

  uint16_t port() const { return servers_.front()->port(); }

  // Plugs a unit and waits until the library has filed it.
  void PlugUnit(int unit_id, std::array<double, 3> hz) {
    Plug(unit_id, hz);
    ASSERT_FALSE(pelcor::cli::MissingUnit({unit_id}));
  }

  // Moves the units' time on by `ns` in steps of `step_ns`, each followed by a round of the engine
  // and a pump: what the inputs gave is then in the rings and the files.
  void Advance(uint64_t ns, uint64_t step_ns) {
    for (uint64_t done = 0; done < ns; done += step_ns) {
      virt::AdvanceClock(step_ns);
      for (int16_t unit = 0; unit < pelcor::AcquisitionEngine::kUnits; ++unit) engine_->RoundNow(unit);
      instrument_->Pump();
    }
    instrument_->Flush();
  }

  std::unique_ptr<pelcor::AcquisitionEngine> engine_;
  std::unique_ptr<pelcor::cli::ServeInstrument> instrument_;
  std::vector<std::unique_ptr<pelcor::cli::ScpiServer>> servers_;
};

pelcor::cli::ServeOptions CsvInto(const std::string& base, std::size_t ring = std::size_t{1} << 20) {
  pelcor::cli::ServeOptions options;
  options.ring_capacity = ring;
  pelcor::cli::ServeOutput output;
  output.base = base;
  output.format = pelcor::FindLogFormat("csv");
  output.software = "pelcor test";
  options.output = output;
  return options;
}

TEST_F(ServeTest, TwoClientsOfOneChannelEachGetEveryCaptureAndTheFileHoldsTheSame) {
  Serve(CsvInto(Path("run")));
  PlugUnit(0, {100, 0, 0});
  ScpiClient a(port()), b(port());
  ASSERT_EQ(a.Query("UNIT0:CHAN1:BASE 1US;STAR;*OPC?"), "1");
  EXPECT_EQ(b.Query("UNIT0:CHAN1:STAT?;BASE?;DIV?;EDGE?"), "1;1US;1;RIS");
  EXPECT_EQ(a.Query("UNIT0:CHAN1:INT?"), "9.91E+37");  // no capture yet

  Advance(2000 * kMs, 100 * kMs);  // 200 captures of 100 Hz
  Records got_a = a.Fetch(0, 1).value();
  EXPECT_EQ(got_a.size(), 200u);
  Advance(1000 * kMs, 100 * kMs);
  const Records thirty = a.Fetch(0, 1, 30).value();
  EXPECT_EQ(thirty.size(), 30u);
  got_a.insert(got_a.end(), thirty.begin(), thirty.end());
  const Records rest = a.Fetch(0, 1).value();
  got_a.insert(got_a.end(), rest.begin(), rest.end());
  const Records got_b = b.Fetch(0, 1).value();  // all at once
  ASSERT_EQ(got_a.size(), 300u);
  EXPECT_EQ(got_a, got_b);
  ScpiClient late(port());  // a client that comes during the run gets it from its start
  EXPECT_EQ(late.Fetch(0, 1).value(), got_a);
  ExpectEvenRecords(got_a, 10000, kRecordFirstBit, "client a");
  EXPECT_EQ(a.Fetch(0, 1).value(), Records{});

  EXPECT_EQ(b.Query("UNIT0:CHAN1:INT?;STATISTICS?"),
            "1.000000000e-02;299,1.000000000e-02,0.000000000e+00,1.000000000e-02,1.000000000e-02");
  EXPECT_EQ(b.Query("UNIT0:CHAN1:STOP;STAT?"), "0");
  EXPECT_EQ(CsvTimers(Path("run_U0_CH1_001.csv")), RecordTimers(got_a));

  // The next start: a new file, and a first record that says so.
  ASSERT_EQ(a.Query("UNIT0:CHAN1:STAR;*OPC?"), "1");
  Advance(500 * kMs, 100 * kMs);
  ASSERT_EQ(a.Query("UNIT0:CHAN1:STOP;*OPC?"), "1");
  const Records second = b.Fetch(0, 1).value();
  ASSERT_EQ(second.size(), 50u);
  ExpectEvenRecords(second, 10000, kRecordFirstBit, "second run");
  EXPECT_EQ(CsvTimers(Path("run_U0_CH1_002.csv")), RecordTimers(second));
  EXPECT_EQ(
      instrument_->Summaries(),
      (std::vector<std::string>{"unit 0 Ch1: 300 captures, 0 FIFO overflows, " + Path("run_U0_CH1_001.csv"),
                                "unit 0 Ch1: 50 captures, 0 FIFO overflows, " + Path("run_U0_CH1_002.csv")}));
  EXPECT_FALSE(instrument_->failed());
}

TEST_F(ServeTest, AClientThatFallsBehindLosesOnlyItsOwnOldestCaptures) {
  Serve(CsvInto(Path("run"), 64));
  PlugUnit(0, {1000, 0, 0});
  ScpiClient fast(port()), slow(port());
  ASSERT_EQ(fast.Query("UNIT0:CHAN1:STAR;*OPC?"), "1");
  Records all;
  for (int step = 0; step < 50; ++step) {
    Advance(20 * kMs, 20 * kMs);  // 20 captures a step, a third of the ring
    const Records got = fast.Fetch(0, 1).value();
    all.insert(all.end(), got.begin(), got.end());
  }
  ASSERT_EQ(all.size(), 1000u);
  ExpectEvenRecords(all, 10000, kRecordFirstBit, "the fast client");

  // The slow client gets the ring's latest 64, the first of them marked; then it keeps up again.
  const Records late = slow.Fetch(0, 1).value();
  ASSERT_EQ(late.size(), 64u);
  EXPECT_EQ(late.front(), Timer(all[1000 - 64]) | kRecordMissedBit);
  for (std::size_t i = 1; i < late.size(); ++i) EXPECT_EQ(late[i], all[1000 - 64 + i]) << i;
  Advance(20 * kMs, 20 * kMs);
  const Records caught_up = slow.Fetch(0, 1).value();
  EXPECT_EQ(caught_up, fast.Fetch(0, 1).value());
  ASSERT_EQ(caught_up.size(), 20u);
  ExpectEvenRecords(caught_up, 10000, 0, "the slow client after catching up");
  all.insert(all.end(), caught_up.begin(), caught_up.end());

  ASSERT_EQ(fast.Query("UNIT0:CHAN1:STOP;*OPC?"), "1");
  EXPECT_EQ(CsvTimers(Path("run_U0_CH1_001.csv")), RecordTimers(all));  // the file lost nothing
}

TEST_F(ServeTest, AClientThatLeavesMidBlockOrStopsReadingCostsOnlyItself) {
  pelcor::cli::ScpiServerOptions options;
  options.write_stall = std::chrono::milliseconds(300);
  Serve({}, options);
  PlugUnit(0, {100000, 0, 0});
  ScpiClient keeper(port()), leaver(port()), sleeper;
  // A small receive window, so that the server's 8 MiB answer cannot all wait in the sockets' buffers.
  ASSERT_TRUE(sleeper.Connect(port(), 10000, 16384));
  ASSERT_EQ(keeper.Query("UNIT0:CHAN1:STAR;*OPC?"), "1");
  Records all;
  for (int step = 0; step < 11; ++step) {
    Advance(1000 * kMs, 4 * kMs);  // 100000 captures, 400 a round
    const Records got = keeper.Fetch(0, 1).value();
    all.insert(all.end(), got.begin(), got.end());
  }
  ASSERT_EQ(all.size(), 1'100'000u);
  ExpectEvenRecords(all, 100, kRecordFirstBit, "the client that stays");

  // Both ask for the ring's 2^20 records; one reads a little and is gone, the other reads nothing.
  ASSERT_TRUE(leaver.Send("UNIT0:CHAN1:FETC?\n"));
  ASSERT_TRUE(sleeper.Send("UNIT0:CHAN1:FETC?\n"));
  ASSERT_TRUE(leaver.Bytes(1000));
  leaver.Close(true);
  Advance(1000 * kMs, 4 * kMs);
  const Records after = keeper.Fetch(0, 1).value();
  ASSERT_EQ(after.size(), 100'000u);
  EXPECT_EQ(Timer(after.front()), Timer(all.back()) + 100);
  EXPECT_EQ(keeper.Query("*IDN?"), kIdentity);

  // The one that reads nothing is closed once its answer stalled for the limit.
  EXPECT_TRUE(WaitFor([&] { return servers_.front()->connections() <= 1; }));
  EXPECT_EQ(servers_.front()->connections(), 1u);
  EXPECT_TRUE(sleeper.ClosedByServer());
}

TEST_F(ServeTest, AReadOnlyServerAnswersAndFetchesButChangesNothing) {
  Serve();
  pelcor::cli::ScpiServerOptions read_only;
  read_only.read_only = true;
  ScpiClient control(port()), viewer(AddServer(read_only));
  PlugUnit(0, {100, 0, 0});
  const std::string protected_error = "-203,\"Command protected\"";
  for (const char* change : {"UNIT0:CHAN1:STAR", "UNIT0:CHAN1:STOP", "UNIT0:CHAN1:BASE 1US",
                             "UNIT0:CHAN1:DIV 10", "UNIT0:CHAN1:EDGE FALL", "*RST"}) {
    EXPECT_EQ(viewer.Query(std::string(change) + ";:SYST:ERR?;:SYST:ERR?"),
              protected_error + ";0,\"No error\"")
        << change;
  }
  EXPECT_EQ(viewer.Query("UNIT0:CHAN1:STAT?;BASE?;DIV?;EDGE?"), "0;100NS;1;RIS");

  ASSERT_EQ(control.Query("UNIT0:CHAN1:DIV 10;STAR;*OPC?"), "1");
  Advance(1000 * kMs, 100 * kMs);  // 10 captures after the divider
  const Records got = viewer.Fetch(0, 1).value();
  ASSERT_EQ(got.size(), 10u);
  ExpectEvenRecords(got, 1'000'000, kRecordFirstBit, "the read-only client");
  EXPECT_EQ(viewer.Query("UNIT0:CHAN1:STOP;STAT?;DIV?;*CLS;:SYST:ERR?"), "1;10;0,\"No error\"");
  EXPECT_EQ(viewer.Query("*RST;:UNIT0:CHAN1:STAT?"), "1");
}

TEST_F(ServeTest, QueriesAnswerAndCommandsThatCannotRunSayWhy) {
  Serve();
  PlugUnit(0, {100, 0, 0});
  PlugUnit(2, {10, 10, 10});
  ScpiClient client(port());
  EXPECT_EQ(client.Query("*IDN?"), kIdentity);
  EXPECT_EQ(client.Query("UNIT:LIST?"), "0,2");
  EXPECT_EQ(client.Query("*OPC?"), "1");
  EXPECT_EQ(client.Query("UNIT0:CHAN3:STATISTICS?"), "0,9.91E+37,9.91E+37,9.91E+37,9.91E+37");
  ASSERT_TRUE(client.Send("UNIT1:CHAN1:FETC?\n"));
  EXPECT_EQ(client.Bytes(4), "#10\n");  // a channel that never ran

  const struct {
    std::string line;
    std::string answer;  // of the line with ";:SYST:ERR?" added
  } cases[] = {
      {"UNIT3:CHAN1:STAR", "-200,\"Execution error;unit 3 Ch1: start failed: the unit is not present (6)\""},
      {"UNIT7:CHAN2:STAR", "-200,\"Execution error;unit 7 Ch2: start failed: unit ID out of range (1)\""},
      {"UNIT3:CHAN1:STAT?", "0;0,\"No error\""},
      {"UNIT0:CHAN1:STAR", "0,\"No error\""},
      {"UNIT0:CHAN1:STAR", "0,\"No error\""},  // a running channel goes on as it is
      {"UNIT0:CHAN1:BASE 1US", "-221,\"Settings conflict\""},
      {"UNIT0:CHAN1:DIV 10", "-221,\"Settings conflict\""},
      {"UNIT0:CHAN1:EDGE FALL", "-221,\"Settings conflict\""},
      {"UNIT0:CHAN1:BASE?;DIV?;EDGE?", "100NS;1;RIS;0,\"No error\""},
      {"UNIT0:CHAN2:DIV 100;EDGE FALL;BASE 1MS", "0,\"No error\""},
      {"UNIT0:CHAN2:DIV?;EDGE?;BASE?", "100;FALL;1MS;0,\"No error\""},
      {"UNIT255:CHAN3:BASE 10US;BASE?", "10US;0,\"No error\""},  // kept for any unit ID
      {"UNIT0:CHAN4:BASE?", ""},                                 // the parse error ends the line
      {"UNIT0:CHAN1:STOP;STOP", "0,\"No error\""},
  };
  for (const auto& c : cases) {
    if (c.answer.empty()) {  // no answer at all: the error waits in the queue
      ASSERT_TRUE(client.Send(c.line + ";:SYST:ERR?\n"));
      EXPECT_EQ(client.Query("SYST:ERR?;SYST:ERR?"), "-222,\"Data out of range\";0,\"No error\"") << c.line;
      continue;
    }
    EXPECT_EQ(client.Query(c.line + ";:SYST:ERR?"), c.answer) << c.line;
  }

  // *RST stops every channel and sets every one back to 100 ns, 1/1, rising.
  ASSERT_EQ(client.Query("UNIT0:CHAN1:BASE 1MS;STAR;*OPC?"), "1");
  ASSERT_EQ(client.Query("*RST;*OPC?"), "1");
  EXPECT_EQ(client.Query("UNIT0:CHAN1:STAT?;BASE?;:UNIT0:CHAN2:DIV?;EDGE?;:UNIT255:CHAN3:BASE?"),
            "0;100NS;1;RIS;100NS");

  // The queue keeps 32 errors, the last of them telling that more came.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(client.Send("BOGUS\n"));
  for (int i = 0; i < 31; ++i) EXPECT_EQ(client.Query("SYST:ERR?"), "-113,\"Undefined header\"") << i;
  EXPECT_EQ(client.Query("SYST:ERR?"), "-350,\"Queue overflow\"");
  EXPECT_EQ(client.Query("SYST:ERR?"), "0,\"No error\"");
  ASSERT_TRUE(client.Send("BOGUS\n"));
  EXPECT_EQ(client.Query("*CLS;:SYST:ERR?"), "0,\"No error\"");
}

// A file that refuses its lines ends its channel's run alone; a unit pulled out ends the runs of its
// channels; both are reported, and the clients see the channels stopped.
TEST_F(ServeTest, AFileOrAUnitThatFailsEndsOnlyItsOwnRunsAndIsReported) {
  if (!pelcor::testing::FileSizeLimit::kAvailable)
    GTEST_SKIP() << pelcor::testing::FileSizeLimit::kUnavailableReason;
  Serve(CsvInto(Path("run")));
  const virt::UnitKey unit = Plug(0, {100, 10, 0});
  ASSERT_FALSE(pelcor::cli::MissingUnit({0}));
  ScpiClient client(port());
  ASSERT_EQ(client.Query("UNIT0:CHAN1:STAR;:UNIT0:CHAN2:STAR;*OPC?"), "1");
  {
    const pelcor::testing::FileSizeLimit limit(8192);  // Ch1's file reaches it after some 200 rows
    ASSERT_TRUE(limit.active());
    Advance(3000 * kMs, 100 * kMs);
  }
  std::vector<std::string> messages = instrument_->TakeMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("cannot write " + Path("run_U0_CH1_001.csv"))) << messages[0];
  EXPECT_EQ(client.Query("UNIT0:CHAN1:STAT?;:UNIT0:CHAN2:STAT?"), "0;1");
  const auto rows = CsvTimers(Path("run_U0_CH1_001.csv"));
  ASSERT_GE(rows.size(), 150u);
  EXPECT_EQ(RecordTimers(client.Fetch(0, 1).value()).size(), 300u);  // the clients lost nothing

  virt::UnplugUnit(unit);
  Advance(100 * kMs, 100 * kMs);
  messages = instrument_->TakeMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("unit 0 Ch2: FIFO read failed: ")) << messages[0];
  EXPECT_EQ(client.Query("UNIT0:CHAN2:STAT?;:SYST:ERR?"), "0;0,\"No error\"");
  EXPECT_TRUE(instrument_->failed());
  EXPECT_EQ(
      instrument_->Summaries(),
      (std::vector<std::string>{"unit 0 Ch1: " + std::to_string(rows.size()) +
                                    " captures, 0 FIFO overflows, " + Path("run_U0_CH1_001.csv"),
                                "unit 0 Ch2: 30 captures, 0 FIFO overflows, " + Path("run_U0_CH2_001.csv")}));
}

// Captures lost after the last one a run kept have no later record to carry their mark: the run's
// end tells of them.
TEST_F(ServeTest, ALossAtTheEndOfARunIsToldWithItsEnd) {
  Serve();
  PlugUnit(0, {1000, 0, 0});
  ScpiClient client(port());
  ASSERT_EQ(client.Query("UNIT0:CHAN1:STAR;*OPC?"), "1");
  Advance(1000 * kMs, 1000 * kMs);  // 1000 captures into a FIFO of 512
  ASSERT_EQ(client.Query("UNIT0:CHAN1:STOP;*OPC?"), "1");
  const Records got = client.Fetch(0, 1).value();
  ASSERT_EQ(got.size(), 512u);
  ExpectEvenRecords(got, 10000, kRecordFirstBit, "the records before the loss");
  EXPECT_EQ(instrument_->Summaries(),
            std::vector<std::string>{
                "unit 0 Ch1: 512 captures, 1 FIFO overflows, captures lost after the last one, no file"});
  const std::vector<std::string> messages = instrument_->TakeMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("unit 0 Ch1: captures were lost after the last one")) << messages[0];
  EXPECT_FALSE(instrument_->failed());
}

#if defined(__linux__)
std::size_t EntriesIn(const char* folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// The process's resident memory in bytes.
std::size_t ResidentBytes() {
  std::size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
#endif

TEST_F(ServeTest, BadInputAndBadClientsChangeNothingForTheOthersAndLeakNothing) {
  Serve();
  PlugUnit(0, {100, 0, 0});
  ScpiClient good(port()), bad(port());
  ASSERT_EQ(good.Query("*IDN?"), kIdentity);

  // A line of 3 MB is dropped whole; bytes that are no text are no command.
  ASSERT_TRUE(bad.Send(std::string(3'000'000, 'A') + ";*OPC?\n"));
  EXPECT_EQ(bad.Query("SYST:ERR?;SYST:ERR?"), "-223,\"Too much data\";0,\"No error\"");
  using std::string_literals::operator""s;
  for (const std::string& line :
       {"*IDN\0?\n"s, "\xff\xfe\xfd?\n"s, "UNIT0:CHAN1:\xc3\x28?\n"s, "\r\n"s, "\0\n"s}) {
    ASSERT_TRUE(bad.Send(line));
  }
  EXPECT_EQ(bad.Query("SYST:ERR?;SYST:ERR?;SYST:ERR?;SYST:ERR?;SYST:ERR?"),
            "-113,\"Undefined header\";-113,\"Undefined header\";-113,\"Undefined header\";"
            "-113,\"Undefined header\";0,\"No error\"");
  EXPECT_EQ(bad.Query("*OPC?\r"), "1");  // CR LF ends a line too
  EXPECT_EQ(good.Query("*IDN?;SYST:ERR?"), kIdentity + ";0,\"No error\"");

#if defined(__linux__)
  const std::size_t descriptors = EntriesIn("/proc/self/fd"), threads = EntriesIn("/proc/self/task");
#endif
  // Sixteen at once; the seventeenth is told why and closed.
  std::vector<std::unique_ptr<ScpiClient>> more;
  for (int i = 2; i < 16; ++i) {
    more.push_back(std::make_unique<ScpiClient>(port()));
    ASSERT_EQ(more.back()->Query("*OPC?"), "1") << i;
  }
  ScpiClient seventeenth(port());
  EXPECT_EQ(seventeenth.Line(), "pelcor serve: too many connections (16 at most)");
  EXPECT_TRUE(seventeenth.ClosedByServer());
  EXPECT_EQ(good.Query("*OPC?"), "1");
  more.clear();
  seventeenth.Close();

  // A thousand connections, each opened, asked and closed, one after another. A connection that
  // left a kilobyte behind would leave a megabyte.
#if defined(__linux__)
  [[maybe_unused]] const std::size_t resident = ResidentBytes();  // not checked under sanitizers
#endif
  for (int i = 0; i < 1000; ++i) {
    ScpiClient brief(port());
    ASSERT_EQ(brief.Query("*OPC?"), "1") << i;
  }
  EXPECT_TRUE(WaitFor([&] { return servers_.front()->connections() <= 2; }));
  EXPECT_EQ(servers_.front()->connections(), 2u);
#if defined(__linux__)
  EXPECT_EQ(EntriesIn("/proc/self/fd"), descriptors);
  EXPECT_EQ(EntriesIn("/proc/self/task"), threads);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they hold freed memory back
  EXPECT_LT(ResidentBytes(), resident + (std::size_t{1} << 20)) << "grew from " << resident;
#endif
#endif
  EXPECT_EQ(good.Query("*IDN?"), kIdentity);
  EXPECT_EQ(bad.Query("*IDN?"), kIdentity);
}

#if defined(_WIN32)
// The built pelcor.exe serve on a virtual unit under Windows (wine in CI): a client over loopback
// starts a channel, fetches exact captures, and stops it; the file then holds what was fetched.
// Windows sends no SIGINT to a console program from here: the process is ended afterwards.
TEST_F(ServeTest, TheBuiltCommandServesExactCapturesOnWindows) {
  ASSERT_EQ(_putenv_s("PELCOR_VIRTUAL_UNITS", "0:1000/0/0"), 0);
  const std::filesystem::path err_path = dir_ / "stderr";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE err_file = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(err_file, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = err_file;
  startup.hStdError = err_file;
  std::wstring command = L"\"" + std::filesystem::path(PELCOR_BINARY).wstring() +
                         L"\" serve --listen 127.0.0.1:0 --format csv --output \"" +
                         (dir_ / "run").wstring() + L"\"";
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  (void)CloseHandle(err_file);  // the child holds its own
  ASSERT_TRUE(started);
  struct Ender {
    PROCESS_INFORMATION& p;
    ~Ender() {
      (void)TerminateProcess(p.hProcess, 0);
      (void)WaitForSingleObject(p.hProcess, 10000);
      (void)CloseHandle(p.hThread);
      (void)CloseHandle(p.hProcess);
    }
  } ender{process};

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::regex serving("pelcor: serving SCPI on 127\\.0\\.0\\.1:([0-9]+)\r?\n");
  std::smatch match;
  std::string err;
  while (!std::regex_search(err, match, serving) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    err = ReadFileBytes(err_path);
  }
  ASSERT_FALSE(match.empty()) << err;
  ScpiClient client(static_cast<uint16_t>(std::stoul(match[1])));
  ASSERT_EQ(client.Query("UNIT:LIST?"), "0");
  ASSERT_EQ(client.Query("UNIT0:CHAN1:STAR;*OPC?"), "1");
  Records fetched;
  while (fetched.size() < 100 && std::chrono::steady_clock::now() < deadline) {
    const Records got = client.Fetch(0, 1).value_or(Records{});
    fetched.insert(fetched.end(), got.begin(), got.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(client.Query("UNIT0:CHAN1:STOP;*OPC?"), "1");
  const Records rest = client.Fetch(0, 1).value();
  fetched.insert(fetched.end(), rest.begin(), rest.end());
  ASSERT_GE(fetched.size(), 100u);
  ExpectEvenRecords(fetched, 10000, kRecordFirstBit, "the client");
  EXPECT_EQ(CsvTimers((dir_ / "run_U0_CH1_001.csv").string()), RecordTimers(fetched));
}
#else
// The built command on a virtual unit: it starts the channel of its options, serves until SIGINT
// or SIGTERM, then drains, closes its file and summarises; the file holds what a client fetched,
// and more, and its sidecar says the run ended whole with as many rows.
class ServeSignalTest : public CliTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServeSignalTest, TheBuiltCommandServesUntilASignalAndWritesWhatItServed) {
  const std::string out_path = Path("stdout"), err_path = Path("stderr"), base = Path("run");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("PELCOR_VIRTUAL_UNITS", "0:1000/0/0", 1);
    if (freopen(out_path.c_str(), "w", stdout) == nullptr ||
        freopen(err_path.c_str(), "w", stderr) == nullptr) {
      _exit(126);
    }
    execl(PELCOR_BINARY, "pelcor", "serve", "--listen", "127.0.0.1:0", "--unit", "0", "--channel", "1",
          "--format", "csv", "--output", base.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::smatch match;
  std::string err;
  const std::regex serving("pelcor: serving SCPI on 127\\.0\\.0\\.1:([0-9]+)\n");
  while (!std::regex_search(err, match, serving) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    err = ReadFileBytes(err_path);
  }
  const auto finish = [&] {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  if (match.empty()) {
    kill(pid, SIGKILL);
    (void)finish();
    FAIL() << err;
  }
  ScpiClient client(static_cast<uint16_t>(std::stoul(match[1])));
  EXPECT_EQ(client.Query("UNIT0:CHAN1:STAT?"), "1");
  Records fetched;
  while (fetched.size() < 200 && std::chrono::steady_clock::now() < deadline) {
    const Records got = client.Fetch(0, 1).value_or(Records{});
    fetched.insert(fetched.end(), got.begin(), got.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(fetched.size(), 200u);
  ExpectEvenRecords(fetched, 10000, kRecordFirstBit, "the client");

  ASSERT_EQ(kill(pid, GetParam()), 0);
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(client.ClosedByServer());
  err = ReadFileBytes(err_path);
  EXPECT_TRUE(
      err.ends_with("pelcor: stopping, writing what the units still hold (Ctrl+C again to stop at once)\n"))
      << err;
  const std::string file = base + "_U0_CH1_001.csv";
  const std::string summary = ReadFileBytes(out_path);
  ASSERT_TRUE(std::regex_match(summary, match,
                               std::regex("unit 0 Ch1: ([0-9]+) captures, 0 FIFO overflows, " + file + "\n")))
      << summary;
  const auto rows = CsvTimers(file);
  ASSERT_EQ(rows.size(), std::stoul(match[1]));
  ASSERT_GE(rows.size(), fetched.size());
  EXPECT_EQ(std::vector(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(fetched.size())),
            RecordTimers(fetched));

  std::string error;
  const auto sidecar = pelcor::ParseSidecar(ReadFileBytes(base + "_U0_CH1_001.json"), &error);
  ASSERT_TRUE(sidecar.has_value()) << error;
  EXPECT_EQ(sidecar->file, "run_U0_CH1_001.csv");
  EXPECT_EQ(sidecar->command.at(1), "serve");
  EXPECT_TRUE(sidecar->complete);
  EXPECT_EQ(sidecar->rows, rows.size());
  EXPECT_EQ(sidecar->overflow_marks, 0u);
  EXPECT_EQ(sidecar->lost_at_end, false);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServeSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& param_info) {
                           return param_info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

#endif

}  // namespace
}  // namespace pelcor_cli_test
