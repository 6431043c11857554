/*
 * Adapts a cmdbus::Bus to the engine's Forwarder interface by passing each call straight on and
 * returning its status unchanged.
 */
#include "engine/busforward/busforward.h"

#include <string_view>

namespace orvel::engine::busforward {
namespace {

class BusForwarder final : public Forwarder {
 public:
  explicit BusForwarder(cmdbus::Bus& bus) : bus_(bus) {}

  // engine::Forwarder
  base::Status Forward(const base::Context& ctx, std::string_view owner,
                       const command::Request& request) override {
    return bus_.Forward(ctx, owner, request);
  }

 private:
  // Not owned: destroying the forwarder leaves the bus as it is.
  cmdbus::Bus& bus_;
};

}  // namespace

std::shared_ptr<Forwarder> NewForwarder(cmdbus::Bus& bus) {
  return std::make_shared<BusForwarder>(bus);
}

}  // namespace orvel::engine::busforward
