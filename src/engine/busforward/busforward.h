#pragma once
// The loop's forwarder over a command bus: what hands a command to the
// engine that owns its object, kept apart from the engine library, which
// does not link the bus.
//
//   engine::WithForwarder(engine::busforward::NewForwarder(*bus))

#include <memory>

#include "cmdbus/cmdbus.h"
#include "engine/ports.h"

namespace orvel::engine::busforward {

// A forwarder whose Forward is bus's, errors and answer included. The bus
// must outlive it; it may be called from any thread, as the bus may.
std::shared_ptr<Forwarder> NewForwarder(cmdbus::Bus& bus);

}  // namespace orvel::engine::busforward
