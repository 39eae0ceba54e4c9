// SPDX-License-Identifier: Apache-2.0
// Request and answer kept in step against a meter that misbehaves: answers
// that fail a check, late answers, answers dripped past the timeout, bytes
// after an answer, a serial line that goes away. Each answer carries the
// number of the request it was meant for, so a device that got another
// request's answer shows it.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/link/line_fixture.h"

namespace {

using std::chrono::milliseconds;

// Words of a fair answer to request `serial`; those of a bad one have the
// high byte 0xBA.
std::vector<std::uint16_t> signature(int serial, int count, bool bad = false) {
  return std::vector<std::uint16_t>(static_cast<std::size_t>(count),
                                    static_cast<std::uint16_t>((bad ? 0xBA00 : 0) | (serial & 0xFF)));
}

Bytes fair(Framing f, const MeterSide::Request& r) {
  return r.function == 0x03 ? MeterSide::read_answer(f, r, signature(r.serial, r.count)) : MeterSide::echo(f, r);
}

using kvxlink::Cause;

// A fault the meter's answer to request 1 has, and the cause the link must
// name for it on each framing (Cause::none: the fault does not apply there).
struct Fault {
  const char* what;
  std::function<Bytes(Framing, const MeterSide::Request&)> answer;
  Cause tcp;
  Cause rtu;
};

MeterSide::Request with(MeterSide::Request r, const std::function<void(MeterSide::Request&)>& change) {
  change(r);
  return r;
}

Bytes bad_read(Framing f, const MeterSide::Request& r) {
  return MeterSide::read_answer(f, r, signature(r.serial, r.count, true));
}

const Fault faults[] = {
    {"another unit id",
     [](Framing f, const MeterSide::Request& r) { return bad_read(f, with(r, [](auto& x) { x.unit = 2; })); },
     Cause::mismatched, Cause::mismatched},
    {"another transaction id",
     [](Framing f, const MeterSide::Request& r) {
       return bad_read(f, with(r, [](auto& x) { x.transaction ^= 0x0100; }));
     },
     Cause::mismatched, Cause::none},
    {"protocol id 1",
     [](Framing f, const MeterSide::Request& r) {
       Bytes b = bad_read(f, r);
       b[3] = 1;
       return b;
     },
     Cause::not_modbus, Cause::none},
    {"MBAP length 0xFFFF",
     [](Framing f, const MeterSide::Request& r) {
       Bytes b = bad_read(f, r);
       b[4] = b[5] = 0xFF;
       return b;
     },
     Cause::not_modbus, Cause::none},
    {"another register count",
     [](Framing f, const MeterSide::Request& r) {
       return MeterSide::read_answer(f, r, signature(r.serial, r.count - 1, true));
     },
     Cause::mismatched, Cause::mismatched},
    {"a broken CRC",
     [](Framing f, const MeterSide::Request& r) {
       Bytes b = bad_read(f, r);
       b.back() ^= 0x01;
       return b;
     },
     Cause::none, Cause::garbled},
    {"garbage before the answer",
     [](Framing f, const MeterSide::Request& r) {
       Bytes b{0x00, 0xFF, 0x13};
       const Bytes answer = bad_read(f, r);
       b.insert(b.end(), answer.begin(), answer.end());
       return b;
     },
     Cause::not_modbus, Cause::garbled},
};

class InStep : public LineTest, public ::testing::WithParamInterface<Framing> {};

TEST_P(InStep, AnswersThatFailACheckReachNoDevice) {
  for (const Fault& fault : faults) {
    const Cause cause = GetParam() == Framing::tcp ? fault.tcp : fault.rtu;
    if (cause == Cause::none) continue;
    SCOPED_TRACE(fault.what);
    const Framing f = GetParam();
    start(f, [&fault, f](const MeterSide::Request& r) {
      return Writes{{{}, r.serial == 1 ? fault.answer(f, r) : fair(f, r)}};
    });
    device.modbus_read_registers(5505, 8);
    device.modbus_read_registers(5069, 8);
    link->service(device);
    EXPECT_EQ(device.errors, 1) << link->last_error();
    ASSERT_EQ(device.answers.size(), 1u) << link->last_error();
    EXPECT_EQ(device.answers[0].words, signature(2, 8)) << "the next request gets its own answer";
    EXPECT_EQ(link->stats().count(cause), 1u) << link->last_error();
    EXPECT_EQ(link->stats().errors, 1u);
    EXPECT_EQ(link->stats().answered, 1u);
    stop();
  }
}

TEST_P(InStep, WriteEchoesThatFailACheckConfirmNothing) {
  const Framing f = GetParam();
  start(f, [f](const MeterSide::Request& r) {
    switch (r.serial) {
      case 1:
        return Writes{{{}, MeterSide::echo(f, with(r, [](auto& x) { x.unit = 4; }))}};
      case 2:
        return Writes{{{}, MeterSide::echo(f, with(r, [f](auto& x) {
                                             if (f == Framing::tcp)
                                               x.transaction = static_cast<std::uint16_t>(x.transaction + 1);
                                             else
                                               x.frame[2] ^= 1;  // the echoed address
                                           }))}};
      default:
        return Writes{{{}, fair(f, r)}};
    }
  });
  device.modbus_write_register(5505, 1);
  device.modbus_write_register(5505, 2);
  device.modbus_write_register(5505, 3);
  link->service(device);
  EXPECT_EQ(device.errors, 2) << link->last_error();
  ASSERT_EQ(device.answers.size(), 1u);
  EXPECT_EQ(device.answers[0].words, (std::vector<std::uint16_t>{3}));
}

TEST_P(InStep, ALateAnswerIsNeverTakenForALaterRequest) {
  // Request 1 is answered after its timeout: the answer a late meter gives,
  // of the same shape as the next request's.
  const Framing f = GetParam();
  start(f, [f](const MeterSide::Request& r) {
    return Writes{{r.serial == 1 ? milliseconds(line_timeout_ms + 300) : milliseconds(0), fair(f, r)}};
  });
  for (int i = 0; i < 3; ++i) device.modbus_read_registers(5505, 8);
  link->service(device);
  EXPECT_EQ(device.errors, 1);
  ASSERT_EQ(device.answers.size(), 2u);
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(device.answers[0].words, signature(2, 8));
  EXPECT_EQ(device.answers[1].words, signature(3, 8));
  EXPECT_EQ(link->stats().count(Cause::late), 1u) << "the try listened on and heard it late";
  // On RTU a timeout of quiet follows (asserted in virtual time); on TCP the
  // late answer went with the old connection.
  if (f == Framing::tcp) {
    EXPECT_EQ(link->stats().reconnects, 1u);
  }
}

TEST_P(InStep, TheTimeoutBoundsTheWholeAnswerNotItsFirstByte) {
  // A byte every tenth of the timeout: an answer of 21 bytes takes twice the
  // timeout, and a timeout per byte would take it. (When the request gives
  // up is asserted in virtual time.)
  const Framing f = GetParam();
  start(f, [f](const MeterSide::Request& r) {
    Writes drip;
    for (std::uint8_t byte : fair(f, r)) drip.push_back({milliseconds(line_timeout_ms / 10), Bytes{byte}});
    return drip;
  });
  device.modbus_read_registers(5069, 8);
  link->service(device);
  EXPECT_EQ(device.errors, 1);
  EXPECT_TRUE(device.answers.empty());
  // The answer had begun: the request listens on for a timeout more, no
  // longer (asserted in virtual time).
  EXPECT_NE(link->last_error().find("within " + std::to_string(line_timeout_ms) + " ms"), std::string::npos)
      << link->last_error();
}

TEST_P(InStep, BytesAfterAnAnswerAreDiscardedBeforeTheNextRequest) {
  const Framing f = GetParam();
  start(f, [f](const MeterSide::Request& r) {
    Bytes answer = fair(f, r);
    if (r.serial == 1) answer.insert(answer.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x00});
    return Writes{{{}, answer}};
  });
  device.modbus_write_register(5505, 9);  // a write echo followed by garbage
  device.modbus_read_registers(5505, 8);
  device.modbus_read_registers(5069, 8);
  link->service(device);
  EXPECT_EQ(device.errors, 0) << link->last_error();
  ASSERT_EQ(device.answers.size(), 3u);
  EXPECT_EQ(device.answers[0].words, (std::vector<std::uint16_t>{9}));
  EXPECT_EQ(device.answers[1].words, signature(2, 8));
  EXPECT_EQ(device.answers[2].words, signature(3, 8));
  EXPECT_EQ(link->stats().discarded, 5u);
}

// Streams noise into the meter's end of the line, 4 KiB a write, until it is
// destroyed, the line fails, or 30 s have passed: it ran out, and a link that
// never lets go fails the test instead of hanging it. `drain` is the line's other end where the test holds
// one (RTU: the fixture's end of the pty): it is emptied at the end, so that a
// write still waiting for room on a full line returns.
class Talker {
 public:
  Talker(int fd, bool socket, int drain) : drain_(drain), thread_([this, fd, socket] { run(fd, socket); }) {
    for (int i = 0; i < 5000 && !talking_ && !finished_; ++i) std::this_thread::sleep_for(milliseconds(1));
  }
  ~Talker() {
    done_ = true;
    while (!finished_) {
      pollfd p{drain_, POLLIN, 0};
      std::uint8_t bytes[4096];
      if (drain_ < 0 || poll(&p, 1, 10) != 1 || read(drain_, bytes, sizeof bytes) < 0)
        std::this_thread::sleep_for(milliseconds(1));
    }
    thread_.join();
  }
  bool talking() const { return talking_; }
  bool ran_out() const { return ran_out_; }

 private:
  void run(int fd, bool socket) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::vector<std::uint8_t> noise(4096, 0xDE);
    while (!done_) {
      if (std::chrono::steady_clock::now() >= until) {
        ran_out_ = true;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 10) != 1 || (p.revents & POLLOUT) == 0) continue;
      const ssize_t n = socket ? send(fd, noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                               : write(fd, noise.data(), noise.size());
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) talking_ = true;
    }
    finished_ = true;
  }
  int drain_;
  std::atomic<bool> done_{false};
  std::atomic<bool> talking_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> ran_out_{false};
  std::thread thread_;
};

TEST_P(InStep, AMeterThatNeverStopsTalkingCannotHoldARequest) {
  // After its answer to request 1 the meter streams bytes without a pause, as
  // a chatty bus or a streaming service on the wrong port does: the next
  // request still ends within its bounds (TCP: on a new connection; RTU:
  // "the line does not go quiet" after about three timeouts, or the noise
  // refused as an answer), and no noise passes for an answer.
  const Framing f = GetParam();
  kvxlink::Settings settings = rtu_defaults();
  settings.extra_gap_ms = 20;  // RTU: a pause of the talker's thread is no quiet line
  start(
      f,
      [f](const MeterSide::Request& r) {
        return Writes{{{}, fair(f, r)}};
      },
      settings);
  device.modbus_read_registers(5505, 8);
  link->service(device);
  ASSERT_EQ(device.answers.size(), 1u) << link->last_error();
  {
    const Talker talker(meter->meter_fd(), f == Framing::tcp, f == Framing::rtu ? pty.slave : -1);
    ASSERT_TRUE(talker.talking());
    device.modbus_read_registers(5505, 8);
    link->service(device);
    // It ended while the meter still talked (RTU after about three
    // timeouts, asserted in virtual time).
    EXPECT_FALSE(talker.ran_out()) << "the request was held by the meter's stream";
  }
  EXPECT_GT(link->stats().discarded, 0u);
  ASSERT_EQ(device.answers.size() + static_cast<std::size_t>(device.errors), 2u) << link->last_error();
  if (device.answers.size() == 2) {
    EXPECT_EQ(device.answers[1].words, signature(2, 8)) << "noise taken for an answer";
  }
  if (f == Framing::tcp) {
    EXPECT_EQ(link->stats().reconnects, 1u);
  } else if (device.errors == 1) {
    // The line never quiet before the request, or the request sent in a
    // pause of the talker's thread and answered with its noise.
    EXPECT_TRUE(link->last_cause() == Cause::busy || link->last_cause() == Cause::garbled) << link->last_error();
  }
}

INSTANTIATE_TEST_SUITE_P(Framings, InStep, ::testing::Values(Framing::tcp, Framing::rtu), framing_name);

TEST_F(LineTest, ASerialLineThatGoesAwayIsOpenedAgain) {
  // The device name is a link to the pty, as socat makes it; the pty is
  // replaced by a new one, as when socat is restarted.
  char dir_template[] = "/tmp/qrm710-link-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  const std::filesystem::path name = dir / "tty";
  Pty first;
  ASSERT_TRUE(first.open());
  std::filesystem::create_symlink(first.path, name);
  kvxlink::Settings settings = rtu_defaults();
  settings.transport = kvxlink::Settings::Transport::rtu;
  settings.device = name.string();
  settings.timeout_ms = line_timeout_ms;
  link = std::make_unique<kvxlink::Link>(settings);
  ASSERT_TRUE(link->open()) << link->last_error();
  const auto script = [](const MeterSide::Request& r) { return Writes{{{}, fair(Framing::rtu, r)}}; };
  auto meter_one = std::make_unique<MeterSide>(Framing::rtu, first.master, script);
  device.modbus_read_registers(5505, 8);
  link->service(device);
  ASSERT_EQ(device.answers.size(), 1u) << link->last_error();

  meter_one.reset();
  first.close();  // the line is gone
  device.modbus_read_registers(5505, 8);
  link->service(device);
  EXPECT_EQ(device.errors, 1);
  EXPECT_FALSE(link->is_open()) << link->last_error();

  Pty second;
  ASSERT_TRUE(second.open());
  std::filesystem::remove(name);
  std::filesystem::create_symlink(second.path, name);
  MeterSide meter_two(Framing::rtu, second.master, script, 2);
  device.modbus_read_registers(5505, 8);
  link->service(device);
  ASSERT_EQ(device.answers.size(), 2u) << link->last_error();
  EXPECT_EQ(device.answers[1].words, signature(2, 8));
  EXPECT_EQ(link->stats().reconnects, 1u);
  link.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
