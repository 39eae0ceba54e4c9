// SPDX-License-Identifier: Apache-2.0
// The probe's options as data: one row an option, read by the parser and by
// --help alike, so the two cannot drift apart.
#pragma once

#include <string>

#include "probe/options.h"

enum class Section { polling, writes, line, scan, registers, monitor, simulated, evidence, other };

struct SectionHeading {
  Section section;
  const char* heading;
};

using Apply = void (*)(Options&, const std::string& name, const std::string& value);

struct OptionSpec {
  const char* name;   // without the dashes
  const char* value;  // what the value is called in --help; null for a switch
  Section section;
  const char* help;  // '\n' starts a continuation line
  Apply apply;       // takes the value, or throws UsageError
};

template <typename T>
struct Rows {
  const T* first;
  const T* last;
  const T* begin() const { return first; }
  const T* end() const { return last; }
  int size() const { return static_cast<int>(last - first); }
};

// In the order --help lists them.
Rows<OptionSpec> option_rows();
Rows<SectionHeading> section_headings();
