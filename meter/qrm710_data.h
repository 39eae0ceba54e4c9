// SPDX-License-Identifier: Apache-2.0
// The meter's record: what is published under data id 5156, stored in the
// device history and handed back on restore. Its bytes are a stored format:
// offsets, widths and byte order are fixed. Shipped to hosts and clients
// (qrm710-dev); its calendar field is the host's own type, so it is compiled
// with the host's headers on the include path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/ttime.h"

constexpr unsigned int qrm710_measure_words = 64;
constexpr unsigned int qrm710_energy_words = 8;

#pragma pack(push, 1)
struct QRM710_Data_t {
  std::uint32_t id;                             // device id
  std::uint16_t measure[qrm710_measure_words];  // registers 5505 .. 5568
  std::uint16_t energy[qrm710_energy_words];    // registers 5069 .. 5076
  ttime update_time;                            // completion of the round
};
#pragma pack(pop)

// Register words sit at odd offsets: never point into the record with a wider
// type, copy words in and out with memcpy.
static_assert(sizeof(QRM710_Data_t) == 155, "the record is 155 bytes, packed");
static_assert(alignof(QRM710_Data_t) == 1, "the record is packed");
static_assert(offsetof(QRM710_Data_t, id) == 0, "id at 0");
static_assert(offsetof(QRM710_Data_t, measure) == 4, "measure at 4");
static_assert(offsetof(QRM710_Data_t, energy) == 132, "energy at 132");
static_assert(offsetof(QRM710_Data_t, update_time) == 148, "update_time at 148");
static_assert(offsetof(QRM710_Data_t, update_time) + offsetof(ttime, year) == 148, "year at 148");
static_assert(offsetof(QRM710_Data_t, update_time) + offsetof(ttime, month) == 150, "month at 150");
static_assert(offsetof(QRM710_Data_t, update_time) + offsetof(ttime, day) == 151, "day at 151");
static_assert(offsetof(QRM710_Data_t, update_time) + offsetof(ttime, hour) == 152, "hour at 152");
static_assert(offsetof(QRM710_Data_t, update_time) + offsetof(ttime, minute) == 153, "minute at 153");
static_assert(offsetof(QRM710_Data_t, update_time) + offsetof(ttime, second) == 154, "second at 154");
