#pragma once

#include <memory>

#include "speech/capture.h"

namespace tolm::speech {

// A PulseAudio client (also right for PipeWire's pulse server) with a threaded main loop of its
// own. The microphone is the default source (never a sink's monitor); loopback records the
// default sink's monitor. Both follow their default as it changes or when their device goes. It
// never starts a server: without one there are no default devices. One connection serves every
// capture at a time: while one is held, the next call hands out the same one, unless its server
// went away or the process now names another (PULSE_SERVER).
std::shared_ptr<AudioBackend> make_pulse_backend();

}  // namespace tolm::speech
