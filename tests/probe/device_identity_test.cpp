// SPDX-License-Identifier: Apache-2.0
// What a device a scan found says of itself: its identification's pages
// taken in, and how its words are shown where a terminal and JSON read them.
#include "probe/device_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/writer.h>

#include "tests/probe/identification_page.h"

namespace {

using identification_page::Bytes;
using identification_page::none;
using identification_page::Objects;
using identification_page::page;

TEST(DeviceIdentity, PagesAreTakenInByIdAndOnlyWhenWhole) {
  DeviceIdentity identity;
  int next = 0, conformity = 0;
  take_identification(page(1, 0x83, 2, {{1, "PM-3"}, {0, "Acme"}}), identity, next, conformity);
  EXPECT_EQ(next, 2);
  EXPECT_EQ(conformity, 0x83);
  take_identification(page(1, 0x83, none, {{2, "2.1"}, {0, "Acme"}}), identity, next, conformity);
  EXPECT_EQ(next, -1);
  EXPECT_EQ(identity.objects, (Objects{{0, "Acme"}, {1, "PM-3"}, {2, "2.1"}}));
  // A page whose objects do not fill it exactly is not taken.
  Bytes broken = page(1, 0x83, 5, {{3, "Meter"}});
  broken.push_back('!');
  take_identification(broken, identity, next, conformity);
  EXPECT_EQ(next, -1);
  EXPECT_EQ(identity.objects.size(), 3u);
  take_identification(Bytes{0x2B, 0x0E}, identity, next, conformity);
  EXPECT_EQ(identity.objects.size(), 3u);
}

TEST(DeviceIdentity, ItsWordsNeverReachTheTerminalRaw) {
  DeviceIdentity identity;
  identity.objects = {{0, "Acme \"A\\B\""}, {5, std::string("X\x1b[2J\xe9", 6)}, {0x80, "own"}};
  identity.server_id = {0x07, 0xFF, 'P', 'y', 'm', 0x00, 'o', 'k'};
  identity.server_id_answered = true;
  EXPECT_EQ(identity_text(identity),
            "vendor \"Acme \\\"A\\\\B\\\"\", model \"X\\x1b[2J\\xe9\", object 128 \"own\"; server id "
            "07ff50796d006f6b (\"Pym\")");
  Json::Value find(Json::objectValue);
  add_identity(find, identity);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Bytes past ASCII read as Latin-1: valid UTF-8, escaped by the writer.
  EXPECT_EQ(Json::writeString(builder, find),
            "{\"identification\":{\"ModelName\":\"X\\u001b[2J\\u00e9\",\"VendorName\":\"Acme \\\"A\\\\B\\\"\","
            "\"object 128\":\"own\"},\"server_id\":\"07ff50796d006f6b\",\"server_id_text\":\"Pym\"}");
  // A device that said nothing adds nothing; an empty report is still one.
  DeviceIdentity none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(identity_text(none), "");
  none.server_id_answered = true;
  EXPECT_EQ(identity_text(none), "server id empty");
}

}  // namespace
