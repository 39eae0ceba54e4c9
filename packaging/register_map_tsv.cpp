// SPDX-License-Identifier: Apache-2.0
// Writes the register map the driver decodes (meter/register_map.h) as the
// tab-separated file the -dev package ships, so that a host or a client reads
// the very table the plug-in was built with, not a copy of it.
#include <cstddef>
#include <cstdio>

#include "meter/qrm710_data.h"
#include "meter/register_map.h"

namespace {

// Prints the register map to standard output: the explanatory header first, then a row for each
// entry of qrm710_registers in table order, then one row for the update time. Addresses and
// offsets are computed from the driver's own constants and from offsetof on the record, so a
// change to either shows up in the next output. The exit status says whether the output could be
// flushed.
constexpr const char* header =
    "# The qrm710 meter's register map as qrm710.so decodes it: one row a member\n"
    "# of the JSON snapshot (codes 801 and 803), in the snapshot's order.\n"
    "#\n"
    "# id: the member's stable name in files and scripts: ASCII, never changed\n"
    "#     once given out\n"
    "# key: the snapshot's key, UTF-8, exactly as published\n"
    "# address: the holding register read (for s32 the high half; the low half\n"
    "#          is at address + 1); - for the update time, which is no register\n"
    "# registers: how many registers the member takes\n"
    "# offset: where its first word sits in the 155-byte record published under\n"
    "#         data id 5156 (QRM710_Data_t, qrm710_data.h): words little-endian\n"
    "# raw: u16 one register, unsigned; s32 two registers, high first, two's\n"
    "#      complement; calendar the record's 7-byte update time (published as\n"
    "#      text)\n"
    "# divisor: the register value divided by it is the measurement (1: the\n"
    "#          value itself); no unit is attached\n"
    "id\tkey\taddress\tregisters\toffset\traw\tdivisor\n";

struct Block {
  int address;
  std::size_t offset;
};

// Any block other than energy is taken as the measure block, so a new RegisterBlock value needs
// its own case here.
Block block_of(RegisterBlock block) {
  if (block == RegisterBlock::energy) return {qrm710_energy_address, offsetof(QRM710_Data_t, energy)};
  return {qrm710_measure_address, offsetof(QRM710_Data_t, measure)};
}

}  // namespace

int main() {
  std::fputs(header, stdout);
  for (const MeterRegister& reg : qrm710_registers) {
    const Block block = block_of(reg.block);
    const bool pair = reg.raw == RawType::s32;
    // reg.word counts registers from the start of the block, so it is added as it is to the
    // address but doubled for the byte offset: word 3 gives address + 3 and offset + 6.
    std::printf("%s\t%s\t%d\t%d\t%zu\t%s\t%u\n", reg.id, reg.key, block.address + reg.word, pair ? 2 : 1,
                block.offset + 2 * reg.word, pair ? "s32" : "u16", static_cast<unsigned>(reg.divisor));
  }
  std::printf("%s\t%s\t-\t0\t%zu\tcalendar\t1\n", qrm710_update_time_id, qrm710_update_time_key,
              offsetof(QRM710_Data_t, update_time));
  // Output to a file is buffered, so a full disk may show only at this flush; it then becomes exit
  // status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
