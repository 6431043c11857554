#pragma once
// The event log on a NATS server with JetStream, shared by every process of
// an installation: each event is one message of the stream "ORVEL_EVENTS"
// on "orvel.events.<type>", numbered by the stream; the one Snapshot is the
// key "engine" of the bucket "orvel-snapshots" (with its pieces beside it
// when it is larger than one message). Durability: persistent, replayable
// from a sequence number, shared.
//
// What the server keeps decides two things, read from its version at open
// and logged once ("event log on nats"):
//   - the codec marker: the stream metadata key "orvel_codec" (2.10 and
//     later), else the word "orvel_codec=<name>" in the stream description;
//   - retention: a per-message time to live on the retained kinds (2.11 and
//     later), else Compact (the Compactor), which purges each retained
//     kind's subject up to its oldest message still within the retention.
// Thread-safe; a read or write stream belongs to one thread.

#include <memory>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "eventlog/compaction.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"

namespace orvel::eventlog {

// Connects to location (a server list, credentials allowed, as
// nats::Connect reads it), then, within 10 seconds, opens the stream
// (creating it, or adding the typed subjects to one that lacks them, and on
// a server with per-message time to live also allowing that) and the
// snapshot bucket (history 1), both held by `replicas` servers of the
// cluster: created so, and an existing stream or bucket with other replicas
// is scaled to them (a refusal is logged with the command that fixes it,
// nats::ReportReplicas, and the open goes on). Errors, the location always
// masked:
//   eventlog: nats connect "nats://u:xxxxx@h:4222": <cause>
//   eventlog: nats: jetstream: <cause>
//   eventlog: nats: lookup stream: <cause>      create stream, update stream subjects,
//                                               update stream (the time-to-live permission)
//   eventlog: nats stream "ORVEL_EVENTS" was written with codec "xml", opened with codec "json"
//   eventlog: nats: snapshot bucket: <cause>
// A failed open leaves nothing connected.
//
// Operations:
//   Write publishes one event and waits for the stream's acknowledgement
//   (within ctx's deadline, else 5 s) and returns the body's size; every
//   written event is stored once Write returns, a batch is not atomic, and
//   Flush does nothing. "eventlog: nats publish: <cause>".
//   Reader: an ordered consumer from position.seq + 1. A filtered read skips
//   unwanted types by subject, without decoding them. Scanned starts at
//   position.seq. A read that does not follow ends at the message that was
//   the last one pending; a following read ends without error when the
//   transport is closed.
//   SaveSnapshot, SaveCompactSnapshot (the transport is a
//   CompactSnapshotSaver) and LoadSnapshot: see eventlog/nats_snapshot.h.
//   Compact: on a server with per-message time to live, 0 without asking
//   it; else one purge per retained kind with a retention above zero,
//   judged by the time the server stored each message. A failed pass
//   leaves the kinds purged before the failure purged.
//   Close drains the connection (at most 5 s) and gives the drain's
//   error; a second Close does nothing.
// After Close, Writer, Reader, SaveSnapshot, LoadSnapshot and Compact fail
// with kErrLogClosed; LastSeq and writes on open streams fail with the
// client's closed-connection error.
base::Result<std::unique_ptr<Transport>> NewNATSTransport(std::string_view location,
                                                          std::shared_ptr<const EventCodec> codec,
                                                          Retention retention,
                                                          base::log::Logger logger,
                                                          int replicas = 1);

}  // namespace orvel::eventlog
