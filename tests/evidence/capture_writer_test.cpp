// SPDX-License-Identifier: Apache-2.0
// The capture writer against the tools that read captures: tshark decodes
// every request and answer of a session as Modbus with the function, address
// and count sent, on Modbus/TCP (port 502, and another port with the one
// "Decode As" setting) and RTU (the one user link type setting); the reader
// reads the session back; the file is bounded, keeps the capture or the
// other file that is there unless replacing a capture is asked for, and never
// waits on what is not a regular file.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "link/capture_reader.h"
#include "link/capture_writer.h"
#include "tests/evidence/capture_session.h"
#include "tests/support/temp_dir.h"

namespace {

using capture_session::Request;
using kvxlink::CaptureWriter;
using kvxlink::TapEvent;
using kvxlink::capture::Exchange;
using Clock = std::chrono::system_clock;

const char* const tshark = "/usr/bin/tshark";
const char* const rtu_setting = "uat:user_dlts:\"User 0 (DLT=147)\",\"mbrtu\",\"0\",\"\",\"0\",\"\"";

class Dir : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  support::TempDir temp_{"capture"};
  const std::string& dir_ = temp_.dir();
};

std::string run(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::vector<std::vector<std::string>> rows(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      cells.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    out.push_back(cells);
  }
  return out;
}

struct Decoding {
  const char* name;
  bool rtu;
  std::uint16_t port;
  std::string options;  // the one setting the manual documents
  friend void PrintTo(const Decoding& d, std::ostream* os) { *os << d.name; }
};

class TsharkDecodes : public Dir, public ::testing::WithParamInterface<Decoding> {};

// Each request: a frame that decodes as a query with its function, address
// and count; each answer: a response to that frame, with its function and a
// byte count of two a register (or the exception code). What went wrong is in
// the capture too: the timeout's note (TCP) or empty marker (RTU). tshark
// checks the IPv4, TCP and UDP checksums of every packet the writer made up
// (it checks none unless asked): each must be good.
TEST_P(TsharkDecodes, EveryRequestAndAnswerAsModbus) {
  if (access(tshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh test)";
  const Decoding& d = GetParam();
  CaptureWriter writer({path("session.pcap"), 64u << 20, d.rtu});
  ASSERT_TRUE(writer.open()) << writer.error();
  capture_session::play(writer, d.rtu, 7, Clock::now(), d.port);
  ASSERT_EQ(writer.error(), "");

  const std::string command = std::string(tshark) + " -n -r '" + path("session.pcap") + "' " + d.options +
                              " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
                              " -T fields -E occurrence=f -e frame.number -e frame.len -e modbus.func_code"
                              " -e modbus.reference_num -e modbus.word_cnt -e modbus.byte_cnt -e modbus.request_frame"
                              " -e modbus.exception_code -e syslog.msg -e ip.checksum.status -e tcp.checksum.status"
                              " -e udp.checksum.status -e _ws.col.Info 2>/dev/null";
  const auto decoded = rows(run(command));
  ASSERT_FALSE(decoded.empty()) << command;
  std::map<std::string, Request> queries;  // by frame number
  std::vector<Request> sent;
  std::string last_query;
  bool write_seen = false;  // RTU: the unclassified write's request, its echo next
  std::size_t answers = 0;
  bool timeout_shown = false;
  std::size_t checksums = 0;
  for (const auto& r : decoded) {
    ASSERT_EQ(r.size(), 13u);
    const std::string& info = r[12];
    // 1: good (0 bad, 2 unverified); none on an RTU frame.
    for (int field = 9; field < 12; ++field) {
      if (r[field].empty()) continue;
      EXPECT_EQ(r[field], "1") << "frame " << r[0] << ": checksum " << field - 9 << " (ip, tcp, udp) " << info;
      ++checksums;
    }
    // Wireshark cannot tell a single write's RTU echo from its request (the
    // two are alike): both are shown as Modbus, unclassified.
    const bool unclassified = d.rtu && r[2] == "6" && info.find("Unable to classify") != std::string::npos;
    const bool write_request = unclassified && !write_seen;
    if (unclassified) write_seen = !write_seen;
    if (info.find("Query") != std::string::npos || write_request) {
      const int function = std::stoi(r[2]);
      // A single write carries no count: it writes one register.
      const Request q{function, unclassified ? 5505 : std::stoi(r[3]), r[4].empty() ? 1 : std::stoi(r[4])};
      queries[r[0]] = q;
      sent.push_back(q);
      last_query = r[0];
    } else if (info.find("Response") != std::string::npos || unclassified) {
      // An answer names its request, or (an exception) follows it.
      const std::string to = r[6].empty() ? last_query : r[6];
      ASSERT_EQ(queries.count(to), 1u) << "response " << r[0] << " to frame " << to;
      const Request& q = queries[to];
      EXPECT_EQ(std::stoi(r[2]), q.function) << "frame " << r[0];
      if (!r[7].empty()) {
        EXPECT_EQ(r[7], "2") << "frame " << r[0];
      } else if (q.function <= 4) {
        EXPECT_EQ(std::stoi(r[5]), 2 * q.count) << "frame " << r[0];
      }
      ++answers;
    }
    if (d.rtu ? r[1] == "0" : r[8].find("timeout: read 64 at 5505") != std::string::npos) timeout_shown = true;
  }
  const std::vector<Request>& expected = capture_session::requests();
  ASSERT_EQ(sent.size(), expected.size()) << run(command);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sent[i].function, expected[i].function) << "request " << i;
    EXPECT_EQ(sent[i].address, expected[i].address) << "request " << i;
    EXPECT_EQ(sent[i].count, expected[i].count) << "request " << i;
  }
  // All but the one that timed out were answered.
  EXPECT_EQ(answers, 4u) << run(command);
  EXPECT_TRUE(timeout_shown) << run(command);
  // Every TCP packet carries two checksums, every syslog note two.
  if (!d.rtu) {
    EXPECT_GE(checksums, 2 * decoded.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, TsharkDecodes,
                         ::testing::Values(Decoding{"tcp_port_502", false, 502, ""},
                                           Decoding{"tcp_other_port", false, 1502, "-o mbtcp.tcp.port:1502"},
                                           Decoding{"rtu", true, 0, std::string("-o '") + rtu_setting + "'"}),
                         [](const ::testing::TestParamInfo<Decoding>& info) { return std::string(info.param.name); });

// RTU: each packet's direction, outbound for what was sent and inbound for
// what came back, tells a single write from its echo (alike byte for byte);
// a timeout's empty packet and a lost line carry their reason as a comment.
TEST_F(Dir, RtuPacketsCarryTheirDirectionAndWhatWentWrong) {
  if (access(tshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh test)";
  {
    CaptureWriter writer({path("rtu.pcap"), 64u << 20, true});
    ASSERT_TRUE(writer.open()) << writer.error();
    capture_session::play(writer, true, 7, Clock::now());
    ASSERT_EQ(writer.error(), "");
  }
  const std::string command = std::string(tshark) + " -n -r '" + path("rtu.pcap") + "' -o '" + rtu_setting +
                              "' -T fields -E occurrence=f -e frame.len -e modbus.func_code"
                              " -e frame.packet_flags_direction -e frame.comment 2>/dev/null";
  const auto decoded = rows(run(command));
  std::vector<std::string> directions;
  std::vector<std::string> comments;
  for (const auto& r : decoded) {
    ASSERT_EQ(r.size(), 4u) << run(command);
    directions.push_back(r[2]);
    if (!r[3].empty()) comments.push_back(r[3]);
  }
  const char* const out = "0x00000002";
  const char* const in = "0x00000001";
  const char* const none = "";  // no flags
  // The session: two reads answered, a timeout, the line closed, an exception,
  // bytes discarded, the line closed, the write and its echo, the line closed.
  EXPECT_EQ(directions, (std::vector<std::string>{out, in, out, in, out, none, none, out, in, in, none, out, in, none}))
      << run(command);
  EXPECT_EQ(comments,
            (std::vector<std::string>{
                "timeout: read 64 at 5505: no answer within 1000 ms", "line closed: after a failed exchange",
                "5 bytes discarded: no answer was awaited", "line closed: bytes before a request", "line closed"}))
      << run(command);
}

// A connection still open when the writer goes (the last round, a stop) is
// closed in the capture with the probe's FIN, as on the wire.
TEST_F(Dir, ATcpConnectionOpenAtTheEndIsClosedWithItsFin) {
  if (access(tshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh test)";
  ASSERT_EQ(capture_session::steps(false, 7).back().kind, kvxlink::TapEvent::Kind::closed);
  {
    CaptureWriter writer({path("tcp.pcap"), 64u << 20, false});
    ASSERT_TRUE(writer.open()) << writer.error();
    // The session without its last close: the probe ended with the line open.
    capture_session::play(writer, false, 7, Clock::now(), 502, true);
  }
  const std::string command = std::string(tshark) + " -n -r '" + path("tcp.pcap") +
                              "' -Y 'tcp.flags.fin == 1' -T fields -e tcp.srcport -e tcp.stream 2>/dev/null";
  // One FIN for each of the session's three connections, from the probe's end.
  EXPECT_EQ(rows(run(command)), (std::vector<std::vector<std::string>>{{"40001", "0"}, {"40002", "1"}, {"40003", "2"}}))
      << run(command);
}

TEST_F(Dir, TheReaderReadsBackWhatTheWriterWrote) {
  for (bool rtu : {false, true}) {
    SCOPED_TRACE(rtu ? "rtu" : "tcp");
    const std::string file = path(rtu ? "rtu.pcap" : "tcp.pcap");
    CaptureWriter writer({file, 64u << 20, rtu});
    ASSERT_TRUE(writer.open()) << writer.error();
    capture_session::play(writer, rtu, 9, Clock::now(), 1502);
    kvxlink::capture::Recording recording;
    const kvxlink::capture::Result result = kvxlink::capture::read_capture(file, recording);
    ASSERT_EQ(result.problem, kvxlink::capture::Problem::none) << result.message;
    EXPECT_EQ(recording.rtu, rtu);
    const auto& expected = capture_session::requests();
    ASSERT_EQ(recording.exchanges.size(), expected.size());
    const Exchange::Outcome outcomes[] = {Exchange::Outcome::answered, Exchange::Outcome::answered,
                                          Exchange::Outcome::timeout, Exchange::Outcome::answered,
                                          Exchange::Outcome::answered};
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Exchange& e = recording.exchanges[i];
      EXPECT_EQ(e.unit, 9);
      EXPECT_EQ(e.function, expected[i].function) << i;
      EXPECT_EQ(e.address, expected[i].address) << i;
      EXPECT_EQ(e.count, expected[i].count) << i;
      EXPECT_EQ(e.outcome, outcomes[i]) << i;
      if (e.outcome == Exchange::Outcome::answered) {
        EXPECT_NEAR(e.delay_ms, 10.0, 0.01) << i;
      }
    }
    EXPECT_EQ(recording.exchanges[0].answer, capture_session::pdu_values(3, 64, 1));
    EXPECT_EQ(recording.exchanges[3].answer, (capture_session::Bytes{0x84, 0x02}));
  }
}

std::uint64_t size_of(const std::string& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Packets in a file libpcap reads to its end without complaint; -1 otherwise.
long packets_in(const std::string& file, double& last_time) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(file.c_str(), error);
  if (p == nullptr) return -1;
  long count = 0;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int rc = 0;
  while ((rc = pcap_next_ex(p, &header, &data)) == 1) {
    ++count;
    last_time = static_cast<double>(header->ts.tv_sec) + header->ts.tv_usec / 1e6;
  }
  pcap_close(p);
  return rc == PCAP_ERROR_BREAK ? count : -1;
}

// A week on site: the file turns over into FILE.1 and starts anew, never past
// its bound, each file a whole capture, the newest packets in FILE.
TEST_F(Dir, TheFileIsBoundedToTwoFilesInTurn) {
  for (bool rtu : {false, true}) {
    SCOPED_TRACE(rtu ? "rtu" : "tcp");
    const std::string file = path(rtu ? "bounded-rtu.pcap" : "bounded-tcp.pcap");
    const std::uint64_t bound = 2000;
    CaptureWriter writer({file, bound, rtu});
    ASSERT_TRUE(writer.open()) << writer.error();
    const auto start = Clock::now();
    for (int session = 0; session < 20; ++session)
      capture_session::play(writer, rtu, 1, start + std::chrono::seconds(session));
    ASSERT_EQ(writer.error(), "");
    EXPECT_LE(size_of(file), bound);
    EXPECT_LE(size_of(file + ".1"), bound);
    EXPECT_GT(size_of(file + ".1"), bound / 2);
    double newest = 0.0;
    double older = 0.0;
    const long in_file = packets_in(file, newest);
    const long in_previous = packets_in(file + ".1", older);
    EXPECT_GT(in_file, 0);
    EXPECT_GT(in_previous, 0);
    EXPECT_LT(static_cast<std::uint64_t>(in_file + in_previous), writer.packets());
    EXPECT_GT(newest, older);
    const auto last_step = std::chrono::milliseconds(10 * (capture_session::steps(rtu, 1).size() - 1));
    const auto last = start + std::chrono::seconds(19) + last_step;
    EXPECT_NEAR(newest, std::chrono::duration<double>(last.time_since_epoch()).count(), 0.001);
    EXPECT_NE(access((file + ".2").c_str(), F_OK), 0);
  }
}

// The bound counts every byte of a pcap file: its 24-byte header and, for
// each packet, the 16-byte record header besides the bytes. Modbus/TCP
// requests of 8 bytes, each an IPv4/TCP packet of 48 (64 a record), against
// bounds at and just around what three of them fill.
TEST_F(Dir, TheBoundCountsEachRecordsHeader) {
  constexpr std::uint64_t file_header = 24;
  constexpr std::uint64_t packet = 20 + 20 + 8;
  constexpr std::uint64_t record = 16 + packet;
  struct Case {
    const char* what;
    std::uint64_t bound;
    long first_file;  // records in the file before it turns over
  };
  const Case cases[] = {
      {"three records exactly", file_header + 3 * record, 3},
      {"a byte short of three", file_header + 3 * record - 1, 2},
      {"room for a fourth's bytes but not its header", file_header + 3 * record + packet, 3},
      {"a byte short of four", file_header + 4 * record - 1, 3},
  };
  const std::uint8_t frame[8] = {0, 1, 0, 0, 0, 6, 1, 0x03};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path("bound-" + std::to_string(c.bound) + ".pcap");
    CaptureWriter writer({file, c.bound, false});
    ASSERT_TRUE(writer.open()) << writer.error();
    TapEvent event;
    event.kind = TapEvent::Kind::sent;
    event.bytes = frame;
    event.length = sizeof frame;
    const auto start = Clock::now();
    // One more than the first file holds: the last starts the second file.
    for (long i = 0; i <= c.first_file; ++i) {
      event.when = start + std::chrono::milliseconds(i);
      writer.event(event);
    }
    ASSERT_EQ(writer.error(), "");
    double last = 0.0;
    EXPECT_EQ(packets_in(file + ".1", last), c.first_file);
    EXPECT_EQ(size_of(file + ".1"), file_header + static_cast<std::uint64_t>(c.first_file) * record);
    EXPECT_LE(size_of(file + ".1"), c.bound);
    EXPECT_EQ(packets_in(file, last), 1);
  }
}

// A FIFO nobody reads, a directory, a folder that is not there: refused at
// once with the reason, never waited on.
TEST_F(Dir, WhatIsNotARegularFileIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
  const std::pair<std::string, std::string> cases[] = {
      {path("fifo"), "not a regular file"},
      {path("folder"), "not a regular file"},
      {path("missing/x.pcap"), "No such file or directory"},
      {"/dev/zero", "not a regular file"},
  };
  for (const auto& [file, why] : cases) {
    CaptureWriter writer({file, 1u << 20, false});
    EXPECT_FALSE(writer.open()) << file;
    EXPECT_NE(writer.error().find(file), std::string::npos) << writer.error();
    EXPECT_NE(writer.error().find(why), std::string::npos) << writer.error();
  }
}

std::string contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const std::string& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// A capture of one session of its own, to stand for yesterday's.
std::string previous_capture(const std::string& file) {
  CaptureWriter writer({file, 64u << 20, false});
  if (!writer.open()) return "";
  capture_session::play(writer, false, 7, Clock::now() - std::chrono::hours(24));
  return contents(file);
}

// What is there stays unless replacing a capture was asked for: yesterday's
// capture, and the file a full one becomes; what is not a capture, never.
TEST_F(Dir, WhatIsThereIsReplacedOnlyWhenAskedAndOnlyWhenACapture) {
  using Problem = kvxlink::EvidenceFile::Problem;
  const std::string old = previous_capture(path("old.pcap"));
  ASSERT_FALSE(old.empty());
  put(path("log.csv"), "time,meter\r\n1,2\r\n");
  put(path("free.pcap.1"), "time,meter\r\n");
  ASSERT_EQ(std::rename(path("old.pcap").c_str(), path("kept.pcap.1").c_str()), 0);
  ASSERT_FALSE(previous_capture(path("old.pcap")).empty());
  struct Case {
    std::string file;
    bool replace;
    Problem refusal;  // none: taken
    std::string said;
  };
  const Case cases[] = {
      {"old.pcap", false, Problem::exists, "is there already"},
      {"log.csv", false, Problem::not_capture, "is not a capture, and is never overwritten"},
      {"log.csv", true, Problem::not_capture, "is not a capture, and is never overwritten"},
      {"kept.pcap", false, Problem::exists, path("kept.pcap.1") + " (where a full capture goes): is there already"},
      {"free.pcap", true, Problem::not_capture,
       path("free.pcap.1") + " (where a full capture goes): is not a capture, and is never overwritten"},
      {"old.pcap", true, Problem::none, ""},
      {"kept.pcap", true, Problem::none, ""},
  };
  std::map<std::string, std::string> before;
  for (const char* name : {"old.pcap", "log.csv", "free.pcap.1", "kept.pcap.1"}) before[name] = contents(path(name));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + (c.replace ? " replacing" : ""));
    CaptureWriter writer({path(c.file), 64u << 20, false, c.replace});
    EXPECT_EQ(writer.open(), c.refusal == Problem::none);
    EXPECT_EQ(writer.refusal(), c.refusal);
    if (c.refusal != Problem::none) {
      EXPECT_EQ(writer.error(), path(c.file) + ": " + c.said);
      for (const auto& [name, bytes] : before) EXPECT_EQ(contents(path(name)), bytes) << name;
      continue;
    }
    // Replaced: this run's packets alone, in a capture libpcap reads.
    capture_session::play(writer, false, 3, Clock::now());
    ASSERT_EQ(writer.error(), "");
    double last = 0.0;
    EXPECT_EQ(packets_in(path(c.file), last), static_cast<long>(writer.packets()));
    EXPECT_NE(contents(path(c.file)), old);
  }
  // A replacing run may turn its file over onto the FILE.1 it was let replace.
  EXPECT_EQ(contents(path("kept.pcap.1")), old);
  CaptureWriter writer({path("kept.pcap"), 2000, false, true});
  ASSERT_TRUE(writer.open()) << writer.error();
  for (int session = 0; session < 5; ++session) capture_session::play(writer, false, 1, Clock::now());
  EXPECT_EQ(writer.error(), "");
  EXPECT_NE(contents(path("kept.pcap.1")), old);
}

// A full disk (here: a file size limit) is reported, and writing stops there.
TEST_F(Dir, AFailedWriteIsReportedAndStopsTheCapture) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  CaptureWriter writer({path("full.pcap"), 1u << 20, false});
  ASSERT_TRUE(writer.open()) << writer.error();
  rlimit small = before;
  small.rlim_cur = 1500;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  for (int i = 0; i < 5; ++i) capture_session::play(writer, false, 1, Clock::now());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_NE(writer.error().find("cannot write"), std::string::npos) << writer.error();
  const std::uint64_t packets = writer.packets();
  capture_session::play(writer, false, 1, Clock::now());
  EXPECT_EQ(writer.packets(), packets);
  EXPECT_LE(size_of(path("full.pcap")), 1500u);
}

}  // namespace
