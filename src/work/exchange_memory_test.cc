#include "work/exchange_test.h"

namespace orvel::work::testing {

INSTANTIATE_TEST_SUITE_P(Queue, ExchangeTest, ::testing::Values(Backend::kMemory), BackendName);

}  // namespace orvel::work::testing
