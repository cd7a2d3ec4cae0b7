// The PulseAudio backend (works with PulseAudio and with PipeWire's pulse server).
//
// Two kinds of connections: one for queries and change notifications (its own threaded main
// loop, a notification thread that re-reads the server's state after every subscription event
// and tells the listeners what changed), and one per I/O unit (each unit has its own main loop,
// whose thread runs the unit's callbacks, so queries never delay audio). Streams are float32 at
// the client's format with small fragments and do not follow a device that goes away.
//
// When the server goes away, queries fail with '!srv' and a background reconnect is attempted
// every 500 ms; once connected again, Devices and DefaultInputDevice are notified (indexes, and
// so device ids, may have changed). A server that leaves a query unanswered for 3 s counts as
// gone: that query fails with '!tmo', later ones with '!srv' at once, until the reconnect.
#pragma once

#include "platform/audio/audio_system.h"

#include <memory>

namespace calmora::audio {

std::shared_ptr<AudioSystem> createPulseAudioSystem();

} // namespace calmora::audio
