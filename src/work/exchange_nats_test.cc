// The exchange scenarios against a real nats-server: an engine and a worker,
// each with its own connection.

#include "work/exchange_test.h"

namespace orvel::work::testing {

INSTANTIATE_TEST_SUITE_P(Queue, ExchangeTest, ::testing::Values(Backend::kNATS), BackendName);

}  // namespace orvel::work::testing
