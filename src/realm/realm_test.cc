/*
 * Checks that ConfigStore sorts realms by the bytes of their names, keeps equal names in their
 * given order and hands out copies that are independent of its own list.
 */
#include "realm/realm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace realm = orvel::realm;

std::vector<std::string> Names(const std::vector<realm::Realm>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.name);
  return out;
}

TEST(ConfigStore, ListsByNameBytes) {
  std::vector<realm::Realm> given = {{"b", "http://b", "tb", ""},
                                     {"a", "http://a", "ta", ""},
                                     {"C", "http://c", "tc", "http://p"},
                                     {"\xc3\xa9t\xc3\xa9", "http://e", "", ""},
                                     {"a", "http://a2", "", ""}};
  realm::ConfigStore store = realm::NewConfigStore(given);
  // "C" is 0x43 and "a" 0x61, so capitals come first; the 0xc3 lead byte comes last only because
  // bytes compare as unsigned.
  EXPECT_THAT(Names(store.List()), testing::ElementsAre("C", "a", "a", "b", "\xc3\xa9t\xc3\xa9"));
  // Equal names keep the order they were given in.
  EXPECT_EQ(store.List()[1].url, "http://a");
  EXPECT_EQ(store.List()[2].url, "http://a2");
  // Compares all four fields, so url, token and proxy must have moved together with the name.
  EXPECT_EQ(store.List()[0], given[2]);

  // Neither the caller's list nor a returned copy reaches the store.
  given[0].name = "z";
  std::vector<realm::Realm> copy = store.List();
  copy.clear();
  EXPECT_EQ(store.List().size(), 5u);
  EXPECT_EQ(store.List()[3].name, "b");
}

}  // namespace
