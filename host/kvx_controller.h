// SPDX-License-Identifier: Apache-2.0
// The host's controller: owns the devices of one acquisition unit. Devices only
// hold a weak reference to it.
#pragma once

#include <string>

class KVXController {
 public:
  KVXController();
  virtual ~KVXController();
  virtual const std::string& Name() const;

 protected:
  std::string name;
};
