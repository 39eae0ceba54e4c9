// SPDX-License-Identifier: Apache-2.0
// The replaying meter against a client on loopback: the recorded answers in
// recorded order and round again, timeouts, hang-ups and exceptions as they
// were, other units unanswered, a request the capture does not hold refused
// and reported, recorded delays kept on request; and which unit it plays.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "link/capture_writer.h"
#include "probe/replay_meter.h"
#include "probe/replay_script.h"
#include "tests/evidence/capture_session.h"
#include "tests/support/temp_dir.h"

namespace {

using capture_session::Bytes;
using capture_session::framed;
using capture_session::pdu_read;
using capture_session::pdu_values;
using kvxlink::TapEvent;
using Clock = std::chrono::system_clock;

// One connection to the meter; each exchange with a deadline.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  enum class Heard { answer, nothing, hung_up };
  // Sends the request; what came back within `wait_ms`, its PDU in `pdu`.
  Heard ask(std::uint16_t transaction, std::uint8_t unit, const Bytes& request, Bytes& pdu, int wait_ms = 300) {
    const Bytes frame = framed(false, transaction, unit, request);
    if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
      return Heard::hung_up;
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return Heard::nothing;
      std::uint8_t buffer[300];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return Heard::hung_up;
      got.insert(got.end(), buffer, buffer + n);
      if (got.size() >= 7 && got.size() >= 6u + ((got[4] << 8) | got[5])) {
        EXPECT_EQ(got[0] << 8 | got[1], transaction);
        EXPECT_EQ(got[6], unit);
        pdu.assign(got.begin() + 7, got.end());
        return Heard::answer;
      }
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class Replay : public ::testing::Test {
 protected:
  // Before the meter: it goes first, then the directory its capture is in.
  support::TempDir temp_{"replay"};
  const std::string& dir_ = temp_.dir();

  void TearDown() override { meter_.reset(); }

  // A capture through the probe's writer: each step `gap` after the one before.
  std::string capture(const std::vector<capture_session::Step>& steps, bool rtu = false,
                      std::chrono::milliseconds gap = std::chrono::milliseconds(1)) {
    const std::string file = dir_ + "/replay" + std::to_string(files_++) + ".pcap";
    kvxlink::CaptureWriter writer({file, 64u << 20, rtu});
    EXPECT_TRUE(writer.open()) << writer.error();
    auto when = Clock::now();
    for (const capture_session::Step& step : steps) {
      TapEvent e;
      e.kind = step.kind;
      e.when = when += gap;
      e.bytes = step.bytes.data();
      e.length = step.bytes.size();
      e.text = step.text;
      if (step.kind == TapEvent::Kind::opened) {
        e.local_address = e.remote_address = capture_session::loopback;
        e.local_port = step.local_port;
        e.remote_port = 502;
      }
      writer.event(e);
    }
    return file;
  }

  void start(const std::string& file, int unit = -1, bool timing = false) {
    meter_ = std::make_unique<ReplayMeter>(ReplayMeter::Options{file, unit, timing});
    std::string error;
    ASSERT_TRUE(meter_->load(error)) << error;
    ASSERT_TRUE(meter_->start(error)) << error;
  }

  int files_ = 0;
  std::unique_ptr<ReplayMeter> meter_;
};

using K = TapEvent::Kind;

capture_session::Step out(bool rtu, std::uint16_t t, std::uint8_t unit, const Bytes& pdu) {
  return {K::sent, framed(rtu, t, unit, pdu), ""};
}
capture_session::Step in(bool rtu, std::uint16_t t, std::uint8_t unit, const Bytes& pdu) {
  return {K::received, framed(rtu, t, unit, pdu), ""};
}

// Three rounds of the same read, the second timed out: played in that order,
// then from the start again, under the client's own transaction ids.
TEST_F(Replay, RecordedAnswersInOrderAndRoundAgain) {
  for (bool rtu : {false, true}) {
    SCOPED_TRACE(rtu ? "rtu capture" : "tcp capture");
    const std::string file = capture({{K::opened, {}, "", 40001},
                                      out(rtu, 1, 5, pdu_read(3, 5505, 4)),
                                      in(rtu, 1, 5, pdu_values(3, 4, 10)),
                                      out(rtu, 2, 5, pdu_read(3, 5505, 4)),
                                      {K::timeout, {}, "no answer"},
                                      {K::closed, {}, ""},
                                      {K::opened, {}, "", 40002},
                                      out(rtu, 3, 5, pdu_read(3, 5505, 4)),
                                      in(rtu, 3, 5, pdu_values(3, 4, 20)),
                                      out(rtu, 4, 5, pdu_read(4, 5069, 2)),
                                      in(rtu, 4, 5, {0x84, 0x02}),
                                      {K::closed, {}, ""}},
                                     rtu);
    start(file);
    EXPECT_EQ(meter_->unit(), 5);
    EXPECT_EQ(meter_->rtu(), rtu);
    Bytes pdu;
    auto client = std::make_unique<Client>(meter_->port());
    ASSERT_TRUE(client->connected());
    EXPECT_EQ(client->ask(100, 5, pdu_read(3, 5505, 4), pdu), Client::Heard::answer);
    EXPECT_EQ(pdu, pdu_values(3, 4, 10));
    EXPECT_EQ(client->ask(101, 5, pdu_read(3, 5505, 4), pdu), Client::Heard::nothing);
    client = std::make_unique<Client>(meter_->port());  // as the link does after a timeout
    EXPECT_EQ(client->ask(102, 5, pdu_read(3, 5505, 4), pdu), Client::Heard::answer);
    EXPECT_EQ(pdu, pdu_values(3, 4, 20));
    EXPECT_EQ(client->ask(103, 5, pdu_read(3, 5505, 4), pdu), Client::Heard::answer);
    EXPECT_EQ(pdu, pdu_values(3, 4, 10));
    EXPECT_EQ(client->ask(104, 5, pdu_read(4, 5069, 2), pdu), Client::Heard::answer);
    EXPECT_EQ(pdu, (Bytes{0x84, 0x02}));
    // Another unit: unanswered, as behind a gateway. Nothing reported.
    EXPECT_EQ(client->ask(105, 6, pdu_read(3, 5505, 4), pdu), Client::Heard::nothing);
    EXPECT_EQ(meter_->unanswered(), "");
    // What the capture does not hold: refused at once, and reported.
    EXPECT_EQ(client->ask(106, 5, pdu_read(3, 5505, 5), pdu), Client::Heard::answer);
    EXPECT_EQ(pdu, (Bytes{0x83, 0x02}));
    EXPECT_EQ(meter_->unanswered(), "read 5 at 5505");
    EXPECT_EQ(meter_->answerable(), "read 4 at 5505, read input registers 2 at 5069");
    meter_.reset();
  }
}

// The meter closed the connection instead of answering (tcpdump saw its
// FIN): the replay hangs up there too, and answers the next connection.
TEST_F(Replay, AHangUpIsPlayedBack) {
  namespace cap = kvxlink::capture;
  const cap::End probe{capture_session::loopback, 40001};
  const cap::End meter{capture_session::loopback, 502};
  const Bytes asked = framed(false, 1, 1, pdu_read(3, 5505, 1));
  const Bytes answered = framed(false, 2, 1, pdu_values(3, 1, 9));
  const Bytes asked_again = framed(false, 2, 1, pdu_read(3, 5505, 1));
  const std::uint32_t p0 = 100, m0 = 900;
  const cap::Segment segments[] = {
      {probe, meter, p0, m0, cap::tcp_ack | cap::tcp_psh, asked.data(), asked.size()},
      {meter, probe, m0, p0 + 12, cap::tcp_ack | cap::tcp_fin, nullptr, 0},
      {probe, meter, p0 + 12, m0 + 1, cap::tcp_ack | cap::tcp_psh, asked_again.data(), asked_again.size()},
      {meter, probe, m0 + 1, p0 + 24, cap::tcp_ack | cap::tcp_psh, answered.data(), answered.size()},
  };
  const std::string file = dir_ + "/hang-up.pcap";
  pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, file.c_str());
  ASSERT_NE(dumper, nullptr);
  int i = 0;
  for (const cap::Segment& s : segments) {
    const Bytes packet = cap::ipv4_tcp(s, 0);
    pcap_pkthdr header{};
    header.ts.tv_sec = 1000 + i++;
    header.caplen = header.len = static_cast<bpf_u_int32>(packet.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);

  start(file);
  Bytes pdu;
  Client first(meter_->port());
  EXPECT_EQ(first.ask(1, 1, pdu_read(3, 5505, 1), pdu), Client::Heard::hung_up);
  Client second(meter_->port());
  EXPECT_EQ(second.ask(2, 1, pdu_read(3, 5505, 1), pdu), Client::Heard::answer);
  EXPECT_EQ(pdu, pdu_values(3, 1, 9));
}

// --replay-timing: each answer no sooner than it came in the capture. The
// delay is the script's, as data; on the socket a kept delay holds the answer
// at least that long (a bound a slow machine only makes longer), and without
// the option not even an hour's delay is kept.
TEST_F(Replay, RecordedDelaysAreKeptOnRequest) {
  const auto recorded = [this](std::chrono::milliseconds delay) {
    return capture(
        {{K::opened, {}, "", 40001}, out(false, 1, 1, pdu_read(3, 5505, 2)), in(false, 1, 1, pdu_values(3, 2, 1))},
        false, delay);
  };
  const std::string quarter_second = recorded(std::chrono::milliseconds(250));
  {
    kvxlink::capture::Recording recording;
    ASSERT_EQ(kvxlink::capture::read_capture(quarter_second, recording).problem, kvxlink::capture::Problem::none);
    ReplayScript script;
    std::string error;
    ASSERT_TRUE(script.take(recording, -1, error)) << error;
    const std::optional<ReplayScript::Reply> reply = script.next(3, 5505, 2);
    ASSERT_TRUE(reply.has_value());
    EXPECT_NEAR(reply->delay_ms, 250.0, 0.01);
  }
  struct Case {
    const char* what;
    std::string file;
    bool timing;
  };
  const Case cases[] = {{"a quarter of a second, kept", quarter_second, true},
                        {"an hour, not kept", recorded(std::chrono::hours(1)), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.file, -1, c.timing);
    Client client(meter_->port());
    Bytes pdu;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ask(1, 1, pdu_read(3, 5505, 2), pdu, 20000), Client::Heard::answer);
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    if (c.timing) {
      EXPECT_GE(took, 249.0);
    }
    meter_.reset();
  }
}

TEST_F(Replay, WhichUnitIsPlayed) {
  const std::string two_meters = capture({{K::opened, {}, "", 40001},
                                          out(false, 1, 1, pdu_read(3, 5505, 1)),
                                          in(false, 1, 1, pdu_values(3, 1, 1)),
                                          out(false, 2, 2, pdu_read(3, 5505, 1)),
                                          in(false, 2, 2, pdu_values(3, 1, 2)),
                                          out(false, 3, 3, pdu_read(3, 5505, 1)),
                                          {K::timeout, {}, ""},
                                          {K::closed, {}, ""}});
  const struct {
    int unit;
    const char* error;  // empty: played
  } cases[] = {
      {-1, "holds several meters (units 1, 2): pick one with --sim-unit"},
      {2, ""},
      {3, ""},  // a unit that never answered plays its silence
      {4, "holds no request to unit 4 (units in it: 1, 2, 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    ReplayMeter meter({two_meters, c.unit, false});
    std::string error;
    EXPECT_EQ(meter.load(error), c.error[0] == '\0');
    EXPECT_EQ(error, c.error[0] == '\0' ? "" : "--sim-replay " + two_meters + ": " + c.error);
  }
}

}  // namespace
