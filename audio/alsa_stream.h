// The PcmStream of the ALSA backend on an open snd_pcm_t. Its calls into the library go
// through a table, so that a test can stand in for a device that fails.
#pragma once

#include <alsa/asoundlib.h>

#include <memory>

#include "audio/pcm_stream.h"

namespace tessera {

// The ALSA functions the stream calls.
struct AlsaCalls {
    snd_pcm_sframes_t (*avail)(snd_pcm_t*);
    snd_pcm_sframes_t (*writei)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
    int (*drop)(snd_pcm_t*);
    int (*prepare)(snd_pcm_t*);
    int (*start)(snd_pcm_t*);
    int (*close)(snd_pcm_t*);
};

// The library's own functions.
const AlsaCalls& alsaLibraryCalls();

// A stream on pcm (set up, with a device buffer of bufferFrames), which it closes when
// destroyed. After an underrun or a suspend, recover drops what is left and prepares the
// stream again, which leaves it empty and stopped (no resume: it may block, and the ring
// refills anyway). Errors are described by ALSA's own words.
std::unique_ptr<PcmStream> makeAlsaStream(snd_pcm_t* pcm, long bufferFrames,
                                          const AlsaCalls& calls = alsaLibraryCalls());

}  // namespace tessera
