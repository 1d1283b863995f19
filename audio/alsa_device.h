// The ALSA backend: a named playback device (normally "default", which reaches the sound
// card directly or a sound server such as PulseAudio or PipeWire through its plugin) as a
// ring device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/audio_device.h"

namespace tessera {

// Opens and sets up the device for 48000 Hz, S16_LE, 2 channels interleaved, with a device
// buffer of 12000 frames or the nearest size the device grants (see ring_device.h for how
// another size is used). Never blocks on a busy device. On failure returns null and sets
// error to one line that names the device and gives ALSA's reason. ALSA's own diagnostics
// on standard error are silenced for the whole process: the streaming thread never prints.
std::unique_ptr<AudioDevice> openAlsaDevice(const std::string& name, std::string& error);

// A PCM device ALSA knows by name, with its description (its lines as ALSA gives them).
struct AlsaDeviceName {
    std::string name;
    std::string description;
};

// The devices that can play, in ALSA's order (the names `aplay -L` lists): every PCM hint
// that is not for capture only. Empty when ALSA lists none.
std::vector<AlsaDeviceName> alsaPlaybackDevices();

}  // namespace tessera
