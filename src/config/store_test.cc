/*
 * Checks that a Store hands out whole configurations, first on one thread and then while another
 * thread swaps. Both tests build their values with Numbered, which writes one number into the host
 * names and the timezone, so the parts of a value can be compared with each other. The second test
 * runs three readers beside one writer and gathers mismatches in an atomic counter.
 */
#include "config/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "config/config.h"
#include "state/objects.h"

namespace {

namespace config = orvel::config;
namespace state = orvel::state;

// A configuration whose hosts all carry `n` as their name, so a reader can
// tell a half-replaced value from a whole one.
std::shared_ptr<const config::Config> Numbered(int n) {
  auto c = std::make_shared<config::Config>();
  for (int i = 0; i < 4; ++i) c->hosts.push_back(state::NewHost(std::to_string(n), "", {}, {}));
  c->timezone = std::to_string(n);
  return c;
}

TEST(Store, CurrentGivesWhatWasLastSwappedIn) {
  auto first = Numbered(1);
  auto store = config::NewStore(first);
  // Compares the pointers, not the contents: the store gives back the same object it was given.
  EXPECT_EQ(store->Current(), first);

  std::shared_ptr<const config::Config> held = store->Current();
  auto second = Numbered(2);
  store->Swap(second);
  EXPECT_EQ(store->Current(), second);
  EXPECT_EQ(held->timezone, "1");  // a reader keeps what it read

  store->Swap(nullptr);
  EXPECT_EQ(store->Current(), nullptr);
}

TEST(Store, ReadersSeeWholeConfigurations) {
  auto store = config::NewStore(Numbered(0));
  constexpr int kSwaps = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load(std::memory_order_acquire)) {
        std::shared_ptr<const config::Config> c = store->Current();
        const int n = std::stoi(c->timezone);
        for (const state::Host& h : c->hosts) {
          if (h.name != c->timezone) torn.fetch_add(1);
        }
        if (n < last) torn.fetch_add(1);  // one writer: never backwards
        last = n;
      }
    });
  }
  for (int n = 1; n <= kSwaps; ++n) store->Swap(Numbered(n));
  // Set after the last swap, so readers run through all of them; the joins below make the count in
  // `torn` final before it is read.
  done.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(store->Current()->timezone, std::to_string(kSwaps));
}

}  // namespace
