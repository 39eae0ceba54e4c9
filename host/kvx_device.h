// SPDX-License-Identifier: Apache-2.0
// The host's device framework: VDeviceInterface <- KVXVDevice <- KVXSPDevice
// <- SPModbus. The plug-in derives from these classes inside the host's process,
// so the order in which the virtual operations are declared is binary contract:
// a device's virtual table must have exactly the host's slots. Operations
// defined inline here are compiled into every plug-in; the rest are the host's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/ptime.hpp>

#include "host/rule_value.h"

class KVXVDevice;
class KVXController;

// The host's per-device bookkeeping; opaque to plug-ins.
struct KVXDeviceContext;

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2, PARITY_MARK = 3, PARITY_SPACE = 4 };

class VDeviceInterface {
 public:
  VDeviceInterface();

  // Single values; this family of devices serves none by default.
  virtual double Get_Value(unsigned int index, const std::string& name) const {
    (void)index;
    (void)name;
    throw std::out_of_range("数据未就绪");
  }
  virtual int LoadFromCache(const std::string& bytes) {
    return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  }
  virtual int LoadFromCache(const unsigned char* bytes, int length);
  virtual unsigned int DataId() const { return device_id; }
  virtual const std::string& DeviceType() const { return device_type; }
  virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& out_size);
  virtual void RoundDone();
  virtual bool UseControllerDb() { return controller_db_flag; }
  virtual ~VDeviceInterface();
  virtual void Reset();
  virtual int InitV(KVXVDevice* parent, unsigned int id, const Json::Value& settings);
  virtual int Init(std::weak_ptr<KVXController> controller, unsigned int id, const Json::Value& settings);
  virtual int InitSetting(const Json::Value& settings);
  virtual bool IsSupportDevice(const std::string& type) const;

 public:
  // Host fields: the framework and its drivers read and write them directly.
  unsigned int device_id = 0;
  std::string device_type;
  bool controller_db_flag = false;
};

class KVXVDevice : public VDeviceInterface {
 public:
  KVXVDevice();
  ~KVXVDevice() override;

  virtual std::shared_ptr<KVXVDevice> GetChildVDevice(unsigned int index) {
    (void)index;
    return {};
  }
  virtual std::vector<std::shared_ptr<KVXVDevice>> GetAllChildVDevices() { return {}; }
  virtual int SendSP(int data_id, const unsigned char* data, unsigned int length, bool immediate);
  virtual int SendDelayData(int delay);
  virtual int SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual float ReadAi(int channel);
  virtual double Get_SP_Value(unsigned int index, const std::string& name);

  // Report and threshold checks run at the end of each round, and history.
  bool CheckAOReport(const std::string& name, float value);
  int CheckThreshold(const std::string& name, const std::string& condition, const float& value, int kind);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& batch);
  int SaveDeviceHistory(const unsigned char* data, unsigned int length);

  // The host's bookkeeping for this device; plug-ins leave it alone.
  KVXDeviceContext* host_context() const { return context; }

 public:
  std::weak_ptr<KVXController> controller;
  unsigned char data_status = 0;
  boost::posix_time::ptime last_update;
  std::vector<std::string> check_names;
  std::map<std::string, float> check_values;
  std::vector<rule_value> rule_batch;
  bool check_triggered = false;
  std::uint16_t completion_mark = 0;

 private:
  KVXDeviceContext* context;
};

class KVXSPDevice : public KVXVDevice {
 public:
  KVXSPDevice();
  ~KVXSPDevice() override;

  // Ends the device's exchange with its meter: the master may go on to the
  // next request. A driver calls it once an exchange is over (a round
  // completed, a write's answer judged); what else it resets is the host's.
  void Reset() override;
  // The host calls a device's override to start a polling cycle. The base's
  // own is the serial port's refresh, which a driver calls first and whose
  // result it does not use; this family's overrides return 1.
  virtual int RefreshStatus();
  virtual int process(unsigned char* data, unsigned int length);
  virtual bool IsProcessing();
  virtual bool IsStalled();
  virtual int SendData(const unsigned char* data, unsigned int length);
  virtual int SendParityData(const unsigned char* data, unsigned int length, EnumParity parity);
  // Makes sure the serial line is open; a driver calls it before each command
  // and does not look at the result.
  virtual int OpenPort();
  virtual int ClosePort();

 public:
  std::string port_name;
  std::int32_t baud_rate = 9600;
  std::int32_t data_bits = 8;
  std::int32_t stop_bits = 1;
  EnumParity parity = PARITY_NONE;
};

// The Modbus master's side of a device. A driver queues requests, which
// return at once (their results say only whether the request was queued; no
// driver looks at them); the master sends one request at a time and hands the
// answer back through process_payload, or reports the failure through
// on_error. Only an answer that matches its request (unit, function, address
// and length checked) is handed over. What the master hands over, in
// rx_registers (register values in the processor's byte order):
// - a read: the registers asked for, word 0 the one at the request's address;
// - a single write: word 0 the value the meter echoed;
// - a multiple write: word 0 the answer's function code
//   (write_registers_function), word 1 the count the meter echoed.
class SPModbus : public KVXSPDevice {
 public:
  // Modbus tables, as the master names the kind of an answer.
  enum tab_type { tab_coils = 0, tab_discrete_inputs = 1, tab_holding_registers = 2, tab_input_registers = 3 };

  // Room for the longest Modbus read (125 registers) and then some: a driver
  // may copy as many words as it asked for without looking at the count.
  static constexpr unsigned int rx_capacity = 256;

  // The function code of a multiple-register write, which its answer echoes
  // in word 0.
  static constexpr std::uint16_t write_registers_function = 16;

  SPModbus();
  ~SPModbus() override;

  int InitSetting(const Json::Value& settings) override;

  // One answer of the master, its words already in rx_registers: `kind` is
  // the table it came from, `count` the number of words (a read's registers;
  // 1 or 2 for a write's echo). The master matched the answer to its request
  // before handing it over, so a driver that knows what it asked for may
  // take kind and count as given. The result goes back to the master, which
  // ignores it; this family returns 1 when the exchange goes on (another
  // request follows, or the answer was not waited for) and 0 when it is over.
  virtual int process_payload(tab_type kind, unsigned int count) = 0;
  // A request failed: no answer in time, a line error, an answer that did not
  // match its request, or a Modbus exception. A driver changes no state for
  // it (its exchange stays where it was, a write's status stays pending): the
  // next RefreshStatus or command starts afresh.
  virtual int on_error() {
    std::puts("SPModbus get error");
    return 0;
  }

  // A read of `count` holding registers from `address`; a single write; a
  // run of writes, whose values are taken before the call returns.
  int modbus_read_registers(int address, int count);
  int modbus_write_register(int address, int value);
  int modbus_write_registers(int address, int count, const unsigned short* values);

  // The master's side of an exchange: hands an answer's words to the device
  // (copied into rx_registers, then process_payload), or reports a failed
  // request (on_error).
  int complete_request(tab_type kind, const std::uint16_t* words, unsigned int count);
  int fail_request();

 public:
  std::int32_t exchange_state = 0;
  std::uint16_t rx_registers[rx_capacity] = {};
  unsigned char modbus_flag = 0;
  std::int32_t slave_id = 1;
};
